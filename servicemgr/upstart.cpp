#include "servicemgr/upstart.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <regex>
#include <string>

#include "common/fd.hpp"
#include "common/strings.hpp"
#include "servicemgr/definition_file.hpp"
#include "servicemgr/exec.hpp"

namespace ostrel::servicemgr {
namespace {

constexpr std::string_view kUserServiceRefusal = "User services are not supported on Upstart.";

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A line break would end the comment line and start a stanza of its own.
bool BreaksLine(unsigned char c) { return IsControl(c); }

// Inside the double quotes of the description stanza.
bool BreaksQuotedStanza(unsigned char c) { return IsControl(c) || c == '"' || c == '\\'; }

// An argument in QuoteArgument form: its '"' is escaped, but inside double
// quotes the shell still expands '$' and '`' and takes '\' as an escape.
bool BreaksQuotedArgument(unsigned char c) { return IsControl(c) || c == '\\' || c == '$' || c == '`'; }

// Put between double quotes with no escaping at all.
bool BreaksDoubleQuotes(unsigned char c) { return BreaksQuotedArgument(c) || c == '"'; }

// Written bare as a stanza argument (chdir, chroot, setuid) and as a sh word
// (the executable tests and the exec line): blanks would split the word, and
// the rest would quote, expand, glob, redirect, chain commands or start a
// comment instead of standing for themselves.
bool BreaksBareWord(unsigned char c) {
  static constexpr std::string_view kShellMeta = " \"'\\$`;&|<>()*?[]{}#~";
  return IsControl(c) || kShellMeta.find(static_cast<char>(c)) != std::string_view::npos;
}

// Refuses a value that the job file would interpret instead of carrying it
// verbatim, naming the offending character.
Error CheckVerbatim(std::string_view what, std::string_view value, bool (*breaks)(unsigned char)) {
  for (char c : value) {
    if (breaks(static_cast<unsigned char>(c))) {
      return Error(std::string(what) + " " + Quote(value) + " cannot be written safely into the Upstart job file: " +
                   Quote(std::string_view(&c, 1)) + " would be interpreted");
    }
  }
  return Error();
}

bool ParsePiece(std::string_view piece, std::int64_t* out) {
  if (piece.empty()) return false;
  const char* end = piece.data() + piece.size();
  auto [ptr, ec] = std::from_chars(piece.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

struct JobSettings {
  std::string executable;
  bool killFlag = true;
  bool setuidFlag = true;
  bool logOutput = false;
  std::string logDirectory;
};

std::string RenderJob(const ServiceDefinition& d, const JobSettings& s) {
  std::string out;
  out += "# " + d.description + "\n";
  out += d.displayName.empty() ? std::string("\n") : "description    \"" + d.displayName + "\"\n";
  out += "\n";
  out += s.killFlag ? "kill signal INT\n" : "\n";
  out += d.chRoot.empty() ? std::string("\n") : "chroot " + d.chRoot + "\n";
  out += d.workingDirectory.empty() ? std::string("\n") : "chdir " + d.workingDirectory + "\n";
  out += "\n";
  out += "start on filesystem or runlevel [2345]\n";
  out += "stop on runlevel [!2345]\n";
  out += "\n";
  out += (!d.userName.empty() && s.setuidFlag) ? "setuid " + d.userName + "\n" : std::string("\n");
  out += "\n";
  out += "respawn\n";
  out += "respawn limit 10 5\n";
  out += "umask 022\n";
  out += "\n";
  out += "console none\n";
  out += "\n";
  // A missing or non-executable program would only make Upstart respawn a
  // failing job; stopping it quietly is the intended outcome.
  out += "pre-start script\n";
  out += "    if [ ! -f " + s.executable + " ] || [ ! -x " + s.executable + " ]; then\n";
  out += "        stop\n";
  out += "        exit 0\n";
  out += "    fi\n";
  out += "end script\n";
  out += "\n";
  out += "# Start\n";
  out += "script\n";
  if (s.logOutput) {
    out += "    stdout_log=\"" + s.logDirectory + "/" + d.name + ".out\"\n";
    out += "    stderr_log=\"" + s.logDirectory + "/" + d.name + ".err\"\n";
    out += "\n";
  }
  out += "    if [ -f /etc/sysconfig/" + d.name + " ]; then\n";
  out += "        set -a\n";
  out += "        . /etc/sysconfig/" + d.name + "\n";
  out += "        set +a\n";
  out += "    fi\n";
  out += "\n";
  out += "    exec ";
  if (!d.userName.empty() && !s.setuidFlag) out += "sudo -E -u " + d.userName + " ";
  out += s.executable;
  for (const std::string& arg : d.arguments) out += " " + QuoteArgument(arg);
  if (s.logOutput) out += " >> \"$stdout_log\" 2>> \"$stderr_log\"";
  out += "\n";
  out += "end script\n";
  return out;
}

class UpstartManager final : public ServiceManager {
 public:
  using ServiceManager::ServiceManager;

  Error Install() override {
    const ServiceDefinition& d = definition();
    if (d.option.Bool("UserService", false)) return Error(std::string(kUserServiceRefusal));
    const std::string path = JobPath();
    if (Error err = RefuseIfPresent(path)) return err;

    // Everything that can be refused is settled before the file exists, so a
    // refusal leaves nothing behind that would block the next install.
    JobSettings s;
    auto exe = ServiceExecutablePath(d);
    if (!exe.ok()) return exe.error();
    s.executable = std::move(exe.value());
    s.logOutput = d.option.Bool("LogOutput", false);
    s.logDirectory = d.option.String("LogDirectory", "/var/log");
    if (Error err = CheckValues(s)) return err;

    Result<UniqueFd> fd = CreateExclusively(path, 0666);
    if (!fd.ok()) return fd.error();

    s.killFlag = KillFlag(QueryVersion());
    s.setuidFlag = SetuidFlag(QueryVersion());

    if (Error err = WriteContent(fd->get(), RenderJob(d, s), path)) return err;
    (void)fd->Close();
    return Error();
  }

  Error Uninstall() override {
    if (definition().option.Bool("UserService", false)) return Error(std::string(kUserServiceRefusal));
    const std::string path = JobPath();
    if (::unlink(path.c_str()) != 0) return Error(PathErrorText("remove", path, errno));
    return Error();
  }

  Error Start() override { return RunExternalCommand("initctl", false, {"start", definition().name}).error; }
  Error Stop() override { return RunExternalCommand("initctl", false, {"stop", definition().name}).error; }
  Error Restart() override {
    return RunExternalCommand("initctl", false, {"restart", definition().name}).error;
  }

  std::pair<ServiceStatus, Error> Status() override {
    const std::string& name = definition().name;
    CommandResult r = RunExternalCommand("initctl", true, {"status", name});
    if (r.error && r.exitCode == 0) return {ServiceStatus::Unknown, r.error};
    // initctl may exit non-zero while still printing the job's state, so the
    // output decides, not the exit status.
    if (r.output.starts_with(name + " start/running")) return {ServiceStatus::Running, Error()};
    if (r.output.starts_with(name + " stop/waiting")) return {ServiceStatus::Stopped, Error()};
    return {ServiceStatus::Unknown, NotInstalledError()};
  }

 private:
  std::string JobPath() const { return machine().Path("/etc/init/" + definition().name + ".conf"); }

  // Asked afresh for each flag; an unusable answer is no error, it only
  // means the newest behaviour is assumed.
  std::optional<UpstartVersion> QueryVersion() const {
    CommandResult r = RunExternalCommand(machine().Path("/sbin/initctl"), true, {"--version"});
    if (r.error) return std::nullopt;
    return ParseUpstartVersion(r.output);
  }
  static bool KillFlag(const std::optional<UpstartVersion>& v) {
    return !v || *v > UpstartVersion{0, 6, 5};
  }
  static bool SetuidFlag(const std::optional<UpstartVersion>& v) {
    return !v || *v > UpstartVersion{1, 4, 0};
  }

  Error CheckValues(const JobSettings& s) const {
    const ServiceDefinition& d = definition();
    if (Error err = CheckVerbatim("description", d.description, BreaksLine)) return err;
    if (Error err = CheckVerbatim("display name", d.displayName, BreaksQuotedStanza)) return err;
    if (Error err = CheckVerbatim("root directory", d.chRoot, BreaksBareWord)) return err;
    if (Error err = CheckVerbatim("working directory", d.workingDirectory, BreaksBareWord)) return err;
    if (Error err = CheckVerbatim("user", d.userName, BreaksBareWord)) return err;
    if (Error err = CheckVerbatim("executable path", s.executable, BreaksBareWord)) return err;
    for (const std::string& arg : d.arguments) {
      if (Error err = CheckVerbatim("argument", arg, BreaksQuotedArgument)) return err;
    }
    if (s.logOutput) {
      if (Error err = CheckVerbatim("log directory", s.logDirectory, BreaksDoubleQuotes)) return err;
    }
    return Error();
  }
};

}  // namespace

std::optional<UpstartVersion> ParseUpstartVersion(std::string_view output) {
  // The separators match any character but a line feed, so "1-2-3" matches
  // and is then rejected as a number.
  static const std::regex kPattern(R"(initctl \(upstart (\d+[^\n]\d+[^\n]\d+)\))");
  std::cmatch m;
  if (!std::regex_search(output.data(), output.data() + output.size(), m, kPattern)) return std::nullopt;
  std::string_view rest(m[1].first, static_cast<size_t>(m[1].length()));
  UpstartVersion v{0, 0, 0};
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t dot = i + 1 < v.size() ? rest.find('.') : std::string_view::npos;
    if (!ParsePiece(rest.substr(0, dot), &v[i])) return std::nullopt;
    if (dot == std::string_view::npos) return v;
    rest.remove_prefix(dot + 1);
  }
  return v;
}

Result<std::unique_ptr<ServiceManager>> NewUpstartManager(ServiceHandler& handler, std::string_view platform,
                                                      const ServiceDefinition& definition,
                                                      const Machine& machine) {
  if (definition.name.empty()) return Error("Config.Name field is required.");
  // The name becomes a file name under /etc and bare words of the job's
  // scripts; only a plain name may pass, however the manager was created.
  if (!IsSafeServiceName(definition.name)) return Error("invalid service name " + Quote(definition.name));
  return std::unique_ptr<ServiceManager>(
      std::make_unique<UpstartManager>(handler, std::string(platform), definition, machine));
}

}  // namespace ostrel::servicemgr
