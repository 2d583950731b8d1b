#pragma once
// The "linux-systemd" backend.

#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "servicemgr/machine.hpp"
#include "servicemgr/service.hpp"

namespace ostrel::servicemgr {

Result<std::unique_ptr<ServiceManager>> NewSystemdManager(ServiceHandler& handler, std::string_view platform,
                                                      const ServiceDefinition& definition,
                                                      const Machine& machine);

}  // namespace ostrel::servicemgr
