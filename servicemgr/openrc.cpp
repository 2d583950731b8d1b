#include "servicemgr/openrc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/fd.hpp"
#include "common/strings.hpp"
#include "servicemgr/definition_file.hpp"
#include "servicemgr/exec.hpp"

namespace ostrel::servicemgr {
namespace {

constexpr std::string_view kUserServiceRefusal = "user services are not supported on OpenRC";

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A line break would let a value continue as commands of its own.
bool BreaksLine(unsigned char c) { return IsControl(c); }

// Put between double quotes of a sh assignment with no escaping at all.
bool BreaksDoubleQuotes(unsigned char c) {
  return IsControl(c) || c == '"' || c == '\\' || c == '$' || c == '`';
}

// Shell syntax that would quote, expand, glob (the script and openrc-run use
// $command unquoted), tilde-expand (after ':' in an assignment), redirect or
// chain commands instead of standing for itself.
bool IsShellMeta(unsigned char c) {
  static constexpr std::string_view kShellMeta = "\"'\\$`;&|<>()*?[]{}#~";
  return IsControl(c) || kShellMeta.find(static_cast<char>(c)) != std::string_view::npos;
}

// The command path. A blank cannot be carried at all: written as \x20 the
// shell reads the backslash away and names another program, and openrc-run
// splits an unescaped one into two words. Refusing it at install beats a
// script that registers fine and can never start the service.
bool BreaksCommand(unsigned char c) { return c == ' ' || IsShellMeta(c); }

// Arguments and the log directory are split into words by openrc-run
// (command_args, supervise_daemon_args) and environment values are written
// bare, so only characters without meaning to the shell in any position may
// pass; a blank would turn one value into two.
bool BreaksWord(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  static constexpr std::string_view kPlain = "_-./,:=+@%";
  return kPlain.find(static_cast<char>(c)) == std::string_view::npos;
}

Error CheckVerbatim(std::string_view what, std::string_view value, bool (*breaks)(unsigned char)) {
  for (char c : value) {
    if (breaks(static_cast<unsigned char>(c))) {
      return Error(std::string(what) + " " + Quote(value) + " cannot be written safely into the OpenRC script: " +
                   Quote(std::string_view(&c, 1)) + " would be interpreted");
    }
  }
  return Error();
}

bool IsShellName(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name.front())) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string RenderScript(const ServiceDefinition& d, std::string_view executable, std::string_view logDirectory) {
  std::string out;
  out += "#!/sbin/openrc-run\n";
  out += "supervisor=supervise-daemon\n";
  out += "name=\"" + d.displayName + "\"\n";
  out += "description=\"" + d.description + "\"\n";
  out += "command=" + EscapeSpaces(executable) + "\n";
  if (!d.arguments.empty()) {
    out += "command_args=\"";
    for (const std::string& arg : d.arguments) out += arg + " ";
    out += "\"\n";
  }
  out += "name=$(basename $(readlink -f $command))\n";
  out += "supervise_daemon_args=\"--stdout ";
  out += logDirectory;
  out += "/${name}.log --stderr ";
  out += logDirectory;
  out += "/${name}.err\"\n";
  out += "\n";
  for (const auto& [key, value] : d.envVars) out += "export " + key + "=" + value + "\n";
  out += "\n";
  if (!d.dependencies.empty()) {
    out += "depend() { \n";
    for (size_t i = 0; i < d.dependencies.size(); ++i) {
      out += "\t" + d.dependencies[i];
      if (i + 1 < d.dependencies.size()) out += " ";
      out += "\n";
    }
    out += "}\n";
  }
  return out;
}

class OpenRCManager final : public ServiceManager {
 public:
  using ServiceManager::ServiceManager;

  Error Install() override {
    const ServiceDefinition& d = definition();
    if (d.option.Bool("UserService", false)) return Error(std::string(kUserServiceRefusal));
    const std::string path = ScriptPath();
    if (Error err = RefuseIfPresent(path)) return err;

    // Everything that can be refused is settled before the file exists, so a
    // refusal leaves nothing behind that would block the next install.
    auto exe = ServiceExecutablePath(d);
    if (!exe.ok()) return exe.error();
    const std::string logDirectory = d.option.String("LogDirectory", "/var/log");
    if (Error err = CheckValues(exe.value(), logDirectory)) return err;

    Result<UniqueFd> fd = CreateExclusively(path, 0666);
    if (!fd.ok()) return fd.error();
    // openrc-run needs the script executable whatever the creation mask.
    if (::fchmod(fd->get(), 0755) != 0) return Error(PathErrorText("chmod", path, errno));

    if (Error err = WriteContent(fd->get(), RenderScript(d, exe.value(), logDirectory), path)) return err;
    Error err = RunExternalCommand("rc-update", false, {"add", d.name}).error;
    (void)fd->Close();
    return err;
  }

  Error Uninstall() override {
    if (definition().option.Bool("UserService", false)) return Error(std::string(kUserServiceRefusal));
    const std::string path = ScriptPath();
    // A script that could not be removed keeps its start-up registration.
    if (::unlink(path.c_str()) != 0) return Error(PathErrorText("remove", path, errno));
    return RunExternalCommand("rc-update", false, {"delete", definition().name}).error;
  }

  Error Start() override { return RunExternalCommand("rc-service", false, {definition().name, "start"}).error; }
  Error Stop() override { return RunExternalCommand("rc-service", false, {definition().name, "stop"}).error; }

  Error Restart() override {
    if (Error err = Stop()) return err;
    // Gives supervise-daemon a moment to let go of the old process.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Start();
  }

  std::pair<ServiceStatus, Error> Status() override {
    CommandResult r = RunExternalCommand("rc-service", true, {definition().name, "status"});
    if (r.error && r.exitCode == 0) return {ServiceStatus::Unknown, r.error};
    switch (r.exitCode) {
      case 0: return {ServiceStatus::Running, Error()};
      case 1: return {ServiceStatus::Unknown, r.error};
      case 2: return {ServiceStatus::Unknown, NotInstalledError()};
      case 3: return {ServiceStatus::Stopped, Error()};
      default:
        return {ServiceStatus::Unknown, Error("unknown error: " + r.output + " - " + r.error.message())};
    }
  }

 private:
  std::string ScriptPath() const { return machine().Path("/etc/init.d/" + definition().name); }

  Error CheckValues(std::string_view executable, std::string_view logDirectory) const {
    const ServiceDefinition& d = definition();
    if (Error err = CheckVerbatim("display name", d.displayName, BreaksDoubleQuotes)) return err;
    if (Error err = CheckVerbatim("description", d.description, BreaksDoubleQuotes)) return err;
    if (Error err = CheckVerbatim("executable path", executable, BreaksCommand)) return err;
    for (const std::string& arg : d.arguments) {
      // An empty argument would vanish when command_args is split.
      if (arg.empty()) return Error("argument \"\" cannot be written safely into the OpenRC script: it would vanish");
      if (Error err = CheckVerbatim("argument", arg, BreaksWord)) return err;
    }
    if (Error err = CheckVerbatim("log directory", logDirectory, BreaksWord)) return err;
    for (const auto& [key, value] : d.envVars) {
      if (!IsShellName(key)) return Error("environment variable name " + Quote(key) + " is not a shell name");
      if (Error err = CheckVerbatim("value of environment variable " + key, value, BreaksWord)) return err;
    }
    // Dependencies are openrc-run statements by design; only a line break
    // could carry them out of their block.
    for (const std::string& dep : d.dependencies) {
      if (Error err = CheckVerbatim("dependency", dep, BreaksLine)) return err;
    }
    return Error();
  }
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> NewOpenRCManager(ServiceHandler& handler, std::string_view platform,
                                                      const ServiceDefinition& definition,
                                                      const Machine& machine) {
  if (definition.name.empty()) return Error("Config.Name field is required.");
  // The name becomes a file name under /etc and a tool argument; only a
  // plain name may pass, however the manager was created.
  if (!IsSafeServiceName(definition.name)) return Error("invalid service name " + Quote(definition.name));
  return std::unique_ptr<ServiceManager>(
      std::make_unique<OpenRCManager>(handler, std::string(platform), definition, machine));
}

}  // namespace ostrel::servicemgr
