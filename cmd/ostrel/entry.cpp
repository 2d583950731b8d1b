/*
 * Builds the command line of the program: a top-level action that turns --name and --control into
 * one init-system operation on a service definition, plus a "run" subcommand. Entry prints the two
 * build texts, runs the parser and turns any returned error into a fatal log line. ControlEnv
 * carries the executable path and the manager factory, so tests can run controlAction without
 * touching the real init system.
 */
#include "cmd/ostrel/entry.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/ostrel/server/server.hpp"
#include "common/buildinfo.hpp"
#include "logging/logger.hpp"
#include "servicemgr/initsystem.hpp"

namespace ostrel::app {
namespace {

// Words handed unchanged to ApplyControl; "status" is handled apart because it yields a status as
// well as an error.
constexpr std::string_view kControlWords[] = {"install", "uninstall", "start", "stop", "restart"};
// Stored as an integer option under LimitNOFILE in every definition.
constexpr std::int64_t kOpenFileLimit = 1048576;

}  // namespace

// Points at the result of ExecutablePath(), which main computes before Entry runs, so the pointer
// and any lookup error are fixed for the whole process.
ControlEnv ProcessControlEnv() {
  return ControlEnv{
      .executable = &ExecutablePath(),
      .newManager = [](servicemgr::ServiceHandler& handler, const servicemgr::ServiceDefinition& def) {
        return servicemgr::NewServiceManager(handler, def);
      },
  };
}

// For name "web" and directory "/opt/app" this gives display name and description "web service",
// the single argument "run", and SERVICE_NAME=web in the environment.
servicemgr::ServiceDefinition MakeServiceDefinition(const std::string& name, const std::string& workingDirectory) {
  servicemgr::ServiceDefinition def;
  def.name = name;
  def.displayName = name + " service";
  def.description = def.displayName;
  def.arguments = {"run"};
  def.workingDirectory = workingDirectory;
  // An integer: the systemd backend ignores the limit when it is text.
  def.option.Set("LimitNOFILE", kOpenFileLimit);
  def.envVars["SERVICE_NAME"] = name;
  return def;
}

// Checks run in this order: empty name, executable lookup error, manager creation error, then the
// control word. The manager is created before the word is looked at, so a bad word still costs one
// creation and a creation failure wins over a bad word.
Error controlAction(const cmdline::ParseContext& ctx, const ControlEnv& env) {
  const std::string name = ctx.String("name");
  const std::string control = ctx.String("control");
  if (name.empty()) return Error("name not found");
  if (env.executable->error) return env.executable->error;

  // Declared in this order so the manager, which refers to the definition and
  // the server, goes first and the config the server reads goes last.
  server::Config config = server::LoadConfig();
  std::unique_ptr<server::Server> srv = server::NewServer(config);
  // The working directory is the executable's directory, for example "/opt/app/ostrel" gives
  // "/opt/app".
  const servicemgr::ServiceDefinition def = MakeServiceDefinition(name, DirName(env.executable->path));
  auto created = env.newManager(*srv, def);
  if (!created.ok()) return created.error();
  servicemgr::ServiceManager& manager = *created.value();

  for (std::string_view word : kControlWords) {
    if (control == word) return servicemgr::ApplyControl(manager, control);
  }
  if (control == "status") {
    auto [status, err] = manager.Status();
    // The status is printed as its numeric enum value next to the error text, and the status error
    // is also the command's result.
    logging::Print("status= " + std::to_string(static_cast<unsigned>(status)) + " err= " + err.Text());
    return err;
  }
  return Error("invalid control command");
}

Error runAction(const cmdline::ParseContext&) { return Error("not implemented"); }

// The control option defaults to empty, which ends in "invalid control command"; the name defaults
// to quorvel001. env is moved into the action lambda, so the definition owns its own copy.
cmdline::AppDefinition NewAppDefinition(ControlEnv env) {
  cmdline::CommandDefinition run{
      .name = "run",
      .aliases = {},
      .usage = "run",
      .argsUsage = "",
      .helpName = "",
      .options = {},
      .action = &runAction,
  };
  return cmdline::AppDefinition{
      .name = "Tovarin",
      .helpName = "",
      .usage = "--control install/uninstall/start/stop",
      .version = "",
      .options =
          {
              {.names = "control",
               .usage = "install/uninstall/start/stop",
               .kind = cmdline::OptionKind::Text,
               .defaultValue = ""},
              {.names = "name", .usage = "quorvel001", .kind = cmdline::OptionKind::Text, .defaultValue = "quorvel001"},
          },
      .action = [env = std::move(env)](const cmdline::ParseContext& ctx) { return controlAction(ctx, env); },
      .commands = {std::move(run)},
  };
}

int Entry(int argc, char** argv, const ControlEnv& env) {
  logging::Print(std::string("BuildVersion: ") + BuildVersion);
  logging::Print(std::string("BuildDate: ") + BuildDate);
  const std::vector<std::string> args(argv, argv + argc);
  // Fatal ends the process on an error, so the return of 0 is reached only on success.
  if (Error err = cmdline::Run(NewAppDefinition(env), args)) logging::Fatal(err.message());
  return 0;
}

}  // namespace ostrel::app
