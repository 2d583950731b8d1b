#include "servicemgr/systemd.hpp"

namespace ostrel::servicemgr {

Result<std::unique_ptr<ServiceManager>> NewSystemdManager(ServiceHandler&, std::string_view platform,
                                                      const ServiceDefinition&, const Machine&) {
  return Error(std::string(platform) + " backend is not available in this build");
}

}  // namespace ostrel::servicemgr
