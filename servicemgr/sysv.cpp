#include "servicemgr/sysv.hpp"

namespace ostrel::servicemgr {

Result<std::unique_ptr<ServiceManager>> NewSystemVManager(ServiceHandler&, std::string_view platform,
                                                      const ServiceDefinition&, const Machine&) {
  return Error(std::string(platform) + " backend is not available in this build");
}

}  // namespace ostrel::servicemgr
