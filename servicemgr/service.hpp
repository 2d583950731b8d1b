#pragma once
// What every init-system backend shares: the service definition, the status
// values, the handler and manager interfaces, and manager creation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "servicemgr/machine.hpp"

namespace ostrel::servicemgr {

enum class ServiceStatus : std::uint8_t {
  Unknown = 0,
  Running = 1,
  Stopped = 2,
};

// The message of the error every backend returns when it finds no trace of
// the service.
inline constexpr std::string_view kNotInstalledMessage = "the service is not installed";
Error NotInstalledError();

// Backend settings. A value of the wrong kind counts as missing.
using OptionValue = std::variant<bool, std::int64_t, std::string, std::function<void()>>;

class Options {
 public:
  Options() = default;
  Options(std::initializer_list<std::pair<const std::string, OptionValue>> init) : values_(init) {}

  void Set(std::string key, OptionValue value) { values_.insert_or_assign(std::move(key), std::move(value)); }
  bool Bool(std::string_view key, bool def) const;
  std::int64_t Int(std::string_view key, std::int64_t def) const;
  std::string String(std::string_view key, std::string_view def) const;
  // An empty function when missing or of another kind.
  std::function<void()> Func(std::string_view key) const;

 private:
  std::map<std::string, OptionValue, std::less<>> values_;
};

struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  std::string userName;
  std::vector<std::string> arguments;
  std::string executable;
  std::vector<std::string> dependencies;
  std::string workingDirectory;
  std::string chRoot;
  Options option;
  std::map<std::string, std::string> envVars;  // ordered by byte order of the names
};

class ServiceManager;

// What a service body offers to the manager that drives it.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual Error Start(ServiceManager& manager) = 0;
  virtual Error Stop(ServiceManager& manager) = 0;
};

// One init system's backend, bound to one definition and one handler.
class ServiceManager {
 public:
  ServiceManager(ServiceHandler& handler, std::string platform, const ServiceDefinition& definition,
                 Machine machine)
      : handler_(handler), platform_(std::move(platform)), def_(definition), machine_(std::move(machine)) {}
  virtual ~ServiceManager() = default;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  virtual Error Install() = 0;
  virtual Error Uninstall() = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Error Restart() = 0;
  virtual std::pair<ServiceStatus, Error> Status() = 0;

  // The display name if set, else the name.
  std::string String() const;
  // The identifier of the init-system table entry that created this manager.
  const std::string& Platform() const { return platform_; }
  // For a process started by the init system: Start, wait for "RunWait" or
  // SIGINT/SIGTERM, then Stop.
  virtual Error Run();

 protected:
  const ServiceDefinition& definition() const { return def_; }
  ServiceHandler& handler() { return handler_; }
  const Machine& machine() const { return machine_; }

 private:
  ServiceHandler& handler_;
  std::string platform_;
  const ServiceDefinition& def_;
  Machine machine_;
};

// Performs one of "start", "stop", "restart", "install", "uninstall";
// failures come back as "Failed to <word> <display text>: <reason>".
Error ApplyControl(ServiceManager& manager, std::string_view action);

// The program a definition file must run: the definition's executable made
// absolute, else the running executable as the system reports it now.
Result<std::string> ServiceExecutablePath(const ServiceDefinition& definition);

// The argument in double quotes, with a backslash before every double quote.
std::string QuoteArgument(std::string_view arg);
// Every space written as the four characters \x20.
std::string EscapeSpaces(std::string_view text);

// A name that is safe as a file name, a tool argument and text inside unit
// files and shell scripts: 1 to 247 of [A-Za-z0-9._-], starting alnum.
bool IsSafeServiceName(std::string_view name);

}  // namespace ostrel::servicemgr
