#pragma once
// The init systems this program knows, how each is detected, and the
// process-wide choice made at start-up.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "servicemgr/machine.hpp"
#include "servicemgr/service.hpp"

namespace ostrel::servicemgr {

using ManagerConstructor = std::function<Result<std::unique_ptr<ServiceManager>>(
    ServiceHandler& handler, std::string_view platform, const ServiceDefinition& definition,
    const Machine& machine)>;

struct InitSystem {
  std::string_view id;
  bool (*detect)(const Machine& machine);
  ManagerConstructor construct;
};

// In order of preference; the last one always detects.
std::span<const InitSystem> InitSystemTable();

// Tries the table's rules in order; the first that holds, or nullptr.
const InitSystem* DetectInitSystem(const Machine& machine);

// The process-wide selection. Select runs detection and stores the result.
void SelectInitSystem(const Machine& machine);
void SetSelectedInitSystem(const InitSystem* system, const Machine& machine);
const InitSystem* SelectedInitSystem();

// Creates the manager of the selected init system. Fails with
// "Config.Name field is required.", "No service system detected." or the
// unsafe-name error; changes nothing on the machine.
Result<std::unique_ptr<ServiceManager>> NewServiceManager(ServiceHandler& handler,
                                                          const ServiceDefinition& definition);

// Detection rules, exposed for tests.
bool DetectSystemd(const Machine& machine);
bool DetectUpstart(const Machine& machine);
bool DetectOpenRC(const Machine& machine);
bool DetectSystemV(const Machine& machine);

}  // namespace ostrel::servicemgr
