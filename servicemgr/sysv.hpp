#pragma once
// The "unix-systemv" backend: an init script under /etc/init.d, linked into
// the run-level directories and driven through the "service" tool.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "servicemgr/machine.hpp"
#include "servicemgr/service.hpp"

namespace ostrel::servicemgr {

// Refuses a name that IsSafeServiceName rejects: it becomes a file name under
// /etc and an argument of a root-run tool.
Result<std::unique_ptr<ServiceManager>> NewSystemVManager(ServiceHandler& handler, std::string_view platform,
                                                          const ServiceDefinition& definition,
                                                          const Machine& machine);

// Restart's pause between stop and start. Tools take tens of milliseconds to
// start on a busy machine, so only a substitute can observe the pause itself.
// An empty function means the real pause.
using PauseFunction = std::function<void(std::chrono::milliseconds)>;
Result<std::unique_ptr<ServiceManager>> NewSystemVManagerWithPause(ServiceHandler& handler,
                                                                   std::string_view platform,
                                                                   const ServiceDefinition& definition,
                                                                   const Machine& machine, PauseFunction pause);

}  // namespace ostrel::servicemgr
