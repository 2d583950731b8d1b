#include "servicemgr/upstart.hpp"

namespace ostrel::servicemgr {

Result<std::unique_ptr<ServiceManager>> NewUpstartManager(ServiceHandler&, std::string_view platform,
                                                      const ServiceDefinition&, const Machine&) {
  return Error(std::string(platform) + " backend is not available in this build");
}

}  // namespace ostrel::servicemgr
