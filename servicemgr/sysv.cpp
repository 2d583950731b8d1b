#include "servicemgr/sysv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "common/fd.hpp"
#include "common/strings.hpp"
#include "servicemgr/definition_file.hpp"
#include "servicemgr/exec.hpp"

namespace ostrel::servicemgr {
namespace {

constexpr std::string_view kUserServiceRefusal = "User services are not supported on SystemV.";
constexpr std::array<char, 4> kStartLevels{'2', '3', '4', '5'};
constexpr std::array<char, 3> kKillLevels{'0', '1', '6'};

// The script runs as root, so every value written into it must reach the
// shell verbatim. Rather than escape (and risk getting one context wrong),
// values that the shell would interpret in their place are refused.

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Comment lines: only a line break (or another control character that a
// terminal or editor may act on) could end the comment.
bool SafeInComment(std::string_view text) {
  for (char c : text) {
    if (IsControl(c)) return false;
  }
  return true;
}

// Text placed inside double quotes or single quotes.
bool SafeInQuotes(std::string_view text) {
  for (char c : text) {
    if (IsControl(c) || c == '"' || c == '$' || c == '`' || c == '\\' || c == '\'') return false;
  }
  return true;
}

// The executable path is also expanded unquoted ($cmd) when the service
// starts, so a blank would split it into another program plus arguments and a
// pattern character could match other files.
bool SafeAsCommandPath(std::string_view text) {
  if (!SafeInQuotes(text)) return false;
  for (char c : text) {
    if (c == ' ' || c == '*' || c == '?' || c == '[') return false;
  }
  return true;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Arguments end up outside any quotes in the cmd assignment (the inner quotes
// close the outer ones) and environment values are written unquoted, so only
// characters with no meaning to the shell in any position may pass.
bool IsPlainWordChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '_': case '-': case '.': case '/': case ',': case ':': case '=': case '+': case '@': case '%':
      return true;
    default:
      return false;
  }
}

bool IsPlainWord(std::string_view text) {
  for (char c : text) {
    if (!IsPlainWordChar(c)) return false;
  }
  return true;
}

bool IsShellName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '_') return false;
  }
  return true;
}

Error Unsafe(std::string_view what, std::string_view value) {
  return Error(std::string(what) + " " + Quote(value) + " cannot be written safely into the init script");
}

Error CheckScriptValues(const ServiceDefinition& d, std::string_view executable, std::string_view logDirectory) {
  if (!SafeInComment(d.displayName)) return Unsafe("display name", d.displayName);
  if (!SafeInComment(d.description)) return Unsafe("description", d.description);
  if (!SafeAsCommandPath(executable)) return Unsafe("executable path", executable);
  for (const std::string& arg : d.arguments) {
    // An empty argument would vanish when $cmd is split into words.
    if (arg.empty() || !IsPlainWord(arg)) return Unsafe("argument", arg);
  }
  if (!SafeInQuotes(d.workingDirectory)) return Unsafe("working directory", d.workingDirectory);
  if (!SafeInQuotes(logDirectory)) return Unsafe("log directory", logDirectory);
  for (const auto& [key, value] : d.envVars) {
    if (!IsShellName(key)) return Unsafe("environment variable name", key);
    if (!IsPlainWord(value)) return Unsafe("environment variable " + key + " value", value);
  }
  return Error();
}

// "# Field:" padded so that every value starts in column 22.
void HeaderField(std::string& out, std::string_view field, std::string_view value) {
  std::string line = "# ";
  line += field;
  line += ':';
  if (!value.empty()) {
    if (line.size() < 21) line.append(21 - line.size(), ' ');
    line += value;
  }
  out += line;
  out += '\n';
}

constexpr std::string_view kScriptBody = R"sh(if [ -f "/etc/sysconfig/$name" ]; then . "/etc/sysconfig/$name"; fi

get_pid() {
    cat "$pid_file"
}

is_running() {
    [ -f "$pid_file" ] || return 1
    pid=$(get_pid)
    # An empty pid would make the test below look at /proc/stat.
    case $pid in
        ''|*[!0-9]*) return 1 ;;
    esac
    [ -r "/proc/$pid/stat" ]
}

case "$1" in
    start)
        if is_running; then
            echo "Already started"
        else
            echo "Starting $name"
@CD@            $cmd >> "$stdout_log" 2>> "$stderr_log" &
            echo $! > "$pid_file"
            # A program that fails at once needs a moment to end, and the
            # shell to reap it, before the check below can see it gone.
            sleep 1
            if ! is_running; then
                echo "Unable to start, see $stdout_log and $stderr_log"
                exit 1
            fi
        fi
        ;;
    stop)
        if is_running; then
            printf '%s' "Stopping $name.."
            kill "$(get_pid)"
            i=0
            while [ "$i" -lt 10 ]; do
                if ! is_running; then
                    break
                fi
                printf '.'
                sleep 1
                i=$((i + 1))
            done
            echo
            if is_running; then
                echo "Not stopped; may still be shutting down or shutdown may have failed"
                exit 1
            fi
            echo "Stopped"
            if [ -f "$pid_file" ]; then
                rm -f "$pid_file"
            fi
        else
            echo "Not running"
        fi
        ;;
    restart)
        self=$(readlink -f "$0")
        "$self" stop
        if is_running; then
            echo "Unable to stop, will not attempt to start"
            exit 1
        fi
        "$self" start || exit 1
        ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
        ;;
    *)
        echo "Usage: $0 {start|stop|restart|status}"
        exit 1
        ;;
esac
exit 0
)sh";

std::string RenderScript(const ServiceDefinition& d, std::string_view executable, std::string_view logDirectory) {
  std::string out;
  out += "#!/bin/sh\n";
  out += "# For RedHat and cousins:\n";
  out += "# chkconfig: - 99 01\n";
  out += "# description: " + d.description + "\n";
  out += "# processname: " + std::string(executable) + "\n";
  out += "\n";

  out += "### BEGIN INIT INFO\n";
  HeaderField(out, "Provides", executable);
  HeaderField(out, "Required-Start", "");
  HeaderField(out, "Required-Stop", "");
  HeaderField(out, "Default-Start", "2 3 4 5");
  HeaderField(out, "Default-Stop", "0 1 6");
  HeaderField(out, "Short-Description", d.displayName);
  HeaderField(out, "Description", d.description);
  out += "### END INIT INFO\n";
  out += "\n";

  out += "cmd=\"" + std::string(executable);
  for (const std::string& arg : d.arguments) out += " " + QuoteArgument(arg);
  out += "\"\n";
  out += "name=$(basename \"$(readlink -f \"$0\")\")\n";
  out += "pid_file=\"/var/run/$name.pid\"\n";
  out += "stdout_log=\"" + std::string(logDirectory) + "/$name.log\"\n";
  out += "stderr_log=\"" + std::string(logDirectory) + "/$name.err\"\n";
  out += "\n";

  for (const auto& [key, value] : d.envVars) out += "export " + key + "=" + value + "\n";

  // A missing working directory must not start a root service somewhere else.
  std::string cd;
  if (!d.workingDirectory.empty()) cd = "            cd '" + d.workingDirectory + "' || exit 1\n";
  std::string body(kScriptBody);
  body.replace(body.find("@CD@"), 4, cd);
  out += body;
  return out;
}

class SystemVManager final : public ServiceManager {
 public:
  SystemVManager(ServiceHandler& handler, std::string platform, const ServiceDefinition& definition,
                 const Machine& machine, PauseFunction pause)
      : ServiceManager(handler, std::move(platform), definition, machine), pause_(std::move(pause)) {}

  Error Install() override {
    const ServiceDefinition& d = definition();
    if (d.option.Bool("UserService", false)) return Error(std::string(kUserServiceRefusal));
    const std::string path = machine().Path(ScriptPath());

    if (Error err = RefuseIfPresent(path)) return err;

    // Everything that can refuse is settled before the file exists, so a
    // refusal leaves nothing behind that would block the next install.
    Result<std::string> executable = ServiceExecutablePath(d);
    if (!executable.ok()) return executable.error();
    const std::string logDirectory = d.option.String("LogDirectory", "/var/log");
    if (Error err = CheckScriptValues(d, *executable, logDirectory)) return err;
    const std::string script = RenderScript(d, *executable, logDirectory);

    Result<UniqueFd> fd = CreateExclusively(path, 0666);
    if (!fd.ok()) return fd.error();
    if (Error err = WriteContent(fd->get(), script, path)) return err;
    if (::fchmod(fd->get(), 0755) != 0) return Error(PathErrorText("chmod", path, errno));

    const std::string target = ScriptPath();
    auto link = [&](char level, std::string_view prefix) {
      const std::string name = std::string("/etc/rc") + level + ".d/" + std::string(prefix) + d.name;
      // A missing run-level directory or an old link from an earlier install
      // is normal; the remaining links are still worth making.
      if (::symlink(target.c_str(), machine().Path(name).c_str()) != 0) return;
    };
    for (char level : kStartLevels) link(level, "S50");
    for (char level : kKillLevels) link(level, "K02");

    // The script is complete on disk; a late close error changes nothing.
    (void)fd->Close();
    return Error();
  }

  Error Uninstall() override {
    if (definition().option.Bool("UserService", false)) return Error(std::string(kUserServiceRefusal));
    const std::string path = machine().Path(ScriptPath());
    if (::unlink(path.c_str()) != 0) return Error(PathErrorText("remove", path, errno));
    return Error();
  }

  Error Start() override { return RunExternalCommand("service", false, {definition().name, "start"}).error; }

  Error Stop() override { return RunExternalCommand("service", false, {definition().name, "stop"}).error; }

  Error Restart() override {
    if (Error err = Stop()) return err;
    pause_(std::chrono::milliseconds(50));
    return Start();
  }

  std::pair<ServiceStatus, Error> Status() override {
    CommandResult r = RunExternalCommand("service", true, {definition().name, "status"});
    if (r.error) return {ServiceStatus::Unknown, r.error};
    if (StartsWith(r.output, "Running")) return {ServiceStatus::Running, Error()};
    if (StartsWith(r.output, "Stopped")) return {ServiceStatus::Stopped, Error()};
    return {ServiceStatus::Unknown, NotInstalledError()};
  }

 private:
  std::string ScriptPath() const { return "/etc/init.d/" + definition().name; }

  PauseFunction pause_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> NewSystemVManager(ServiceHandler& handler, std::string_view platform,
                                                          const ServiceDefinition& definition,
                                                          const Machine& machine) {
  return NewSystemVManagerWithPause(handler, platform, definition, machine, PauseFunction());
}

Result<std::unique_ptr<ServiceManager>> NewSystemVManagerWithPause(ServiceHandler& handler,
                                                                   std::string_view platform,
                                                                   const ServiceDefinition& definition,
                                                                   const Machine& machine, PauseFunction pause) {
  if (!IsSafeServiceName(definition.name)) return Error("invalid service name " + Quote(definition.name));
  if (!pause) pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return std::unique_ptr<ServiceManager>(
      std::make_unique<SystemVManager>(handler, std::string(platform), definition, machine, std::move(pause)));
}

}  // namespace ostrel::servicemgr
