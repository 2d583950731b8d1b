#pragma once
// The process entry and the control command.

#include <functional>
#include <memory>
#include <string>

#include "cmdline/cmdline.hpp"
#include "common/error.hpp"
#include "common/path.hpp"
#include "servicemgr/service.hpp"

namespace ostrel::app {

using ManagerFactory = std::function<Result<std::unique_ptr<servicemgr::ServiceManager>>(
    servicemgr::ServiceHandler& handler, const servicemgr::ServiceDefinition& definition)>;

// What the control command needs from the process; tests substitute both.
struct ControlEnv {
  const ExecutablePathInfo* executable = nullptr;
  ManagerFactory newManager;
};

// The running executable and the init system selected at start-up.
ControlEnv ProcessControlEnv();

// The definition handed to the init system for `name`, run from `workingDirectory`.
servicemgr::ServiceDefinition MakeServiceDefinition(const std::string& name, const std::string& workingDirectory);

// Turns --name and --control into one service action.
Error controlAction(const cmdline::ParseContext& ctx, const ControlEnv& env);
// The command the init system starts the service with.
Error runAction(const cmdline::ParseContext& ctx);

cmdline::AppDefinition NewAppDefinition(ControlEnv env);

// Writes the build lines, runs the command line and turns an error into the
// fatal line (exit status 1). Returns 0 otherwise.
int Entry(int argc, char** argv, const ControlEnv& env);

}  // namespace ostrel::app
