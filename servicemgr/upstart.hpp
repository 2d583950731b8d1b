#pragma once
// The "linux-upstart" backend.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "servicemgr/machine.hpp"
#include "servicemgr/service.hpp"

namespace ostrel::servicemgr {

Result<std::unique_ptr<ServiceManager>> NewUpstartManager(ServiceHandler& handler, std::string_view platform,
                                                      const ServiceDefinition& definition,
                                                      const Machine& machine);

// The version that "initctl --version" printed, as (major, minor, patch) with
// missing places 0, or nothing when the output carries no usable version.
using UpstartVersion = std::array<std::int64_t, 3>;
std::optional<UpstartVersion> ParseUpstartVersion(std::string_view output);

}  // namespace ostrel::servicemgr
