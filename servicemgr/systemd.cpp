/*
 * Implements the systemd backend. Install first checks the executable path, directories and every
 * line value against the characters CheckUnitPath and CheckLineValue refuse, then parses a
 * placeholder layout (the "SystemdScript" option or the built-in one) into literal and placeholder
 * pieces, creates the unit file, fills the pieces from a UnitValues snapshot, and runs systemctl
 * enable and daemon-reload. Start, Stop, Restart and Uninstall run systemctl on the unit name,
 * adding "--user" when the "UserService" option is true, which also moves the unit file under
 * $HOME. Status reads is-active output and, for inactive units, the unit-file listing. Only
 * ParseSystemdVersion and NewSystemdManager are visible outside this file, and the latter refuses
 * names IsSafeServiceName rejects.
 */
#include "servicemgr/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/fd.hpp"
#include "common/path.hpp"
#include "common/strings.hpp"
#include "servicemgr/definition_file.hpp"
#include "servicemgr/exec.hpp"

namespace ostrel::servicemgr {
namespace {

constexpr std::string_view kSystemctl = "systemctl";
// Versions after this one can send a unit's output to files.
constexpr std::int64_t kLastVersionWithoutOutputFiles = 235;

// Everything the unit layout needs, read once per install.
struct UnitValues {
  // Points at the manager's definition, set by ReadValues; the values must not outlive the
  // manager.
  const ServiceDefinition* def = nullptr;
  std::string path;
  std::string reloadSignal;
  std::string pidFile;
  // A negative value leaves LimitNOFILE out of the unit.
  std::int64_t limitNoFile = -1;
  std::string restart;
  std::string successExitStatus;
  bool logOutput = false;
  std::string logDirectory;
  // Left false by ReadValues; Install sets it after creating the unit file, by running systemctl
  // --version.
  bool outputFileSupport = false;
};

// An empty value yields nothing at all, so a layout line holding only this placeholder stays blank
// instead of reading "User=": LineIf("User=", "svc") gives "User=svc", LineIf("User=", "") gives
// "".
std::string LineIf(std::string_view key, const std::string& value) {
  return value.empty() ? std::string() : std::string(key) + value;
}

std::string Arguments(const UnitValues& v) {
  std::string out;
  // Each argument is quoted and led by a space, so run and a b become  "run" "a b" with a leading
  // space, appended straight after the path in ExecStart=.
  for (const std::string& arg : v.def->arguments) out += ' ' + QuoteArgument(arg);
  return out;
}

std::string Dependencies(const UnitValues& v) {
  std::string out;
  // Each dependency is a whole line of its own: "After=network.target" becomes a space, a line
  // break, that text and a trailing space.
  for (const std::string& dep : v.def->dependencies) out += " \n" + dep + ' ';
  return out;
}

// Written like the working directory: systemd does not unquote
// RootDirectory=, so a quoted path would be refused as not absolute.
std::string RootDirectory(const UnitValues& v) { return EscapeSpaces(v.def->chRoot); }

// Empty stays empty; anything else goes through QuoteArgument, e.g. /run/a.pid becomes
// "/run/a.pid".
std::string PidFile(const UnitValues& v) { return v.pidFile.empty() ? std::string() : QuoteArgument(v.pidFile); }

std::string LimitNoFile(const UnitValues& v) {
  return v.limitNoFile >= 0 ? std::to_string(v.limitNoFile) : std::string();
}

std::string LogOutputLines(const UnitValues& v) {
  // Both the LogOutput option and a systemd that can write output files are needed; otherwise no
  // lines are written.
  if (!v.logOutput || !v.outputFileSupport) return {};
  const std::string base = v.logDirectory + '/' + v.def->name;
  // With the default directory this gives StandardOutput=file:/var/log/<name>.out and
  // StandardError=file:/var/log/<name>.err, with no trailing newline because the layout adds it.
  return "StandardOutput=file:" + base + ".out\nStandardError=file:" + base + ".err";
}

std::string EnvironmentLines(const UnitValues& v) {
  std::string out;
  // std::map keeps the names in byte order.
  for (const auto& [name, value] : v.def->envVars) out += "Environment=" + name + '=' + value + '\n';
  return out;
}

// The key is matched byte for byte against the text between "{{" and "}}"; fill computes the text
// each time the key occurs.
struct Placeholder {
  std::string_view key;
  std::string (*fill)(const UnitValues&);
};

// Plain keys give the bare value; the keys ending in Line or Lines give a whole entry or nothing,
// built through LineIf. Lambdas without captures convert to the function pointers the table
// stores.
constexpr Placeholder kPlaceholders[] = {
    {"Name", [](const UnitValues& v) { return v.def->name; }},
    {"Description", [](const UnitValues& v) { return v.def->description; }},
    {"Path", [](const UnitValues& v) { return EscapeSpaces(v.path); }},
    {"Arguments", &Arguments},
    {"WorkingDirectory", [](const UnitValues& v) { return EscapeSpaces(v.def->workingDirectory); }},
    {"RootDirectory", &RootDirectory},
    {"User", [](const UnitValues& v) { return v.def->userName; }},
    {"ReloadSignal", [](const UnitValues& v) { return v.reloadSignal; }},
    {"PIDFile", &PidFile},
    {"LimitNOFILE", &LimitNoFile},
    {"Restart", [](const UnitValues& v) { return v.restart; }},
    {"SuccessExitStatus", [](const UnitValues& v) { return v.successExitStatus; }},
    {"LogDirectory", [](const UnitValues& v) { return v.logDirectory; }},
    {"Dependencies", &Dependencies},
    {"RootDirectoryLine", [](const UnitValues& v) { return LineIf("RootDirectory=", RootDirectory(v)); }},
    {"WorkingDirectoryLine",
     [](const UnitValues& v) { return LineIf("WorkingDirectory=", EscapeSpaces(v.def->workingDirectory)); }},
    {"UserLine", [](const UnitValues& v) { return LineIf("User=", v.def->userName); }},
    {"ReloadLine",
     [](const UnitValues& v) {
       // With no signal, LineIf gets an empty value and writes nothing; with "HUP" the line is
       // ExecReload=/bin/kill -HUP "$MAINPID".
       return LineIf("ExecReload=/bin/kill -", v.reloadSignal.empty() ? v.reloadSignal
                                                                       : v.reloadSignal + " \"$MAINPID\"");
     }},
    {"PIDFileLine", [](const UnitValues& v) { return LineIf("PIDFile=", PidFile(v)); }},
    {"LogOutputLines", &LogOutputLines},
    {"LimitNOFILELine", [](const UnitValues& v) { return LineIf("LimitNOFILE=", LimitNoFile(v)); }},
    {"RestartLine", [](const UnitValues& v) { return LineIf("Restart=", v.restart); }},
    {"SuccessExitStatusLine", [](const UnitValues& v) { return LineIf("SuccessExitStatus=", v.successExitStatus); }},
    {"EnvironmentLines", &EnvironmentLines},
};

// The built-in layout, written in the same placeholder form a custom layout
// uses, so both are filled by one routine.
constexpr std::string_view kDefaultLayout =
    "[Unit]\n"
    "Description={{Description}}\n"
    "ConditionFileIsExecutable={{Path}}\n"
    "{{Dependencies}}\n"
    "\n"
    "[Service]\n"
    "StartLimitInterval=5\n"
    "StartLimitBurst=10\n"
    "ExecStart={{Path}}{{Arguments}}\n"
    "{{RootDirectoryLine}}\n"
    "{{WorkingDirectoryLine}}\n"
    "{{UserLine}}\n"
    "{{ReloadLine}}\n"
    "{{PIDFileLine}}\n"
    "{{LogOutputLines}}\n"
    "{{LimitNOFILELine}}\n"
    "{{RestartLine}}\n"
    "{{SuccessExitStatusLine}}\n"
    "RestartSec=120\n"
    "EnvironmentFile=-/etc/sysconfig/{{Name}}\n"
    "\n"
    "{{EnvironmentLines}}[Install]\n"
    "WantedBy=multi-user.target\n";

// A layout split into literal text and placeholders.
using LayoutPiece = std::variant<std::string_view, const Placeholder*>;

// Splits the layout into literal views and placeholder pointers, e.g. "A{{Name}}B" gives "A", the
// Name entry, "B". The views point into layout, which must outlive the result. Keys are not
// trimmed, so "{{ Name }}" is unknown, and a lone "}}" stays literal.
Result<std::vector<LayoutPiece>> ParseLayout(std::string_view layout) {
  std::vector<LayoutPiece> pieces;
  std::size_t pos = 0;
  while (pos < layout.size()) {
    const std::size_t open = layout.find("{{", pos);
    if (open == std::string_view::npos) {
      pieces.emplace_back(layout.substr(pos));
      break;
    }
    if (open > pos) pieces.emplace_back(layout.substr(pos, open - pos));
    const std::size_t close = layout.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return Error("invalid \"SystemdScript\" layout: \"{{\" at byte " + std::to_string(open) +
                   " is not closed by \"}}\"");
    }
    const std::string_view key = layout.substr(open + 2, close - open - 2);
    const Placeholder* found = nullptr;
    for (const Placeholder& p : kPlaceholders) {
      if (p.key == key) found = &p;
    }
    if (found == nullptr) {
      return Error("invalid \"SystemdScript\" layout: unknown placeholder " +
                   Quote("{{" + std::string(key) + "}}"));
    }
    pieces.emplace_back(found);
    pos = close + 2;
  }
  return pieces;
}

std::string FillLayout(const std::vector<LayoutPiece>& pieces, const UnitValues& values) {
  std::string out;
  for (const LayoutPiece& piece : pieces) {
    if (const auto* text = std::get_if<std::string_view>(&piece)) {
      out += *text;
    } else {
      // The piece is not text, so it can only be a placeholder and get cannot throw.
      out += std::get<const Placeholder*>(piece)->fill(values);
    }
  }
  return out;
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The unsigned cast keeps bytes from 0x80 up out of the check, so UTF-8 text passes.
  return u < 0x20 || u == 0x7f;
}

// The executable path, working directory and root directory reach
// ExecStart=, ConditionFileIsExecutable=, WorkingDirectory= and
// RootDirectory=, where systemd would expand '%' specifiers and '$' variables,
// unquote '"' and '\', and treat a leading '-', '~', '@', '+' or '!' as a
// modifier; a control character would split or corrupt the line. Only spaces
// are escaped, so everything else must be absent.
Error CheckUnitPath(std::string_view what, std::string_view path) {
  std::string_view reason;
  // An empty or relative path sets a reason first, so the loop below stops at once and only the
  // first problem is reported.
  if (path.empty() || path.front() != '/') reason = "it is not an absolute path";
  for (char c : path) {
    if (!reason.empty()) break;
    if (IsControl(c)) {
      reason = "it contains a control character";
    } else if (c == '%') {
      reason = "it contains '%'";
    } else if (c == '$') {
      reason = "it contains '$'";
    } else if (c == '"') {
      reason = "it contains '\"'";
    } else if (c == '\\') {
      reason = "it contains '\\'";
    }
  }
  if (reason.empty()) return Error();
  return Error(std::string(what) + ' ' + Quote(path) + " cannot be written into a systemd unit: " +
               std::string(reason));
}

// Every other value fills one line (or, for a dependency, one line of its
// own); a line break or other control character would add or split lines.
Error CheckLineValue(std::string_view what, std::string_view value) {
  for (char c : value) {
    if (IsControl(c)) {
      return Error(std::string(what) + ' ' + Quote(value) +
                   " cannot be written into a systemd unit: it contains a control character");
    }
  }
  return Error();
}

Error CheckLineValues(const ServiceDefinition& def, const UnitValues& v) {
  // The name is absent because NewSystemdManager, the only place this backend is built, already
  // checked it; the option values come from UnitValues, so defaults such as Restart "always" are
  // checked too.
  const std::pair<std::string_view, std::string_view> singles[] = {
      {"description", def.description},
      {"user", def.userName},
      {"option \"ReloadSignal\"", v.reloadSignal},
      {"option \"PIDFile\"", v.pidFile},
      {"option \"Restart\"", v.restart},
      {"option \"SuccessExitStatus\"", v.successExitStatus},
      {"option \"LogDirectory\"", v.logDirectory},
  };
  for (const auto& [what, value] : singles) {
    if (Error err = CheckLineValue(what, value)) return err;
  }
  for (const std::string& arg : def.arguments) {
    if (Error err = CheckLineValue("argument", arg)) return err;
  }
  for (const std::string& dep : def.dependencies) {
    if (Error err = CheckLineValue("dependency", dep)) return err;
  }
  for (const auto& [name, value] : def.envVars) {
    if (Error err = CheckLineValue("environment variable name", name)) return err;
    if (Error err = CheckLineValue("environment variable value", value)) return err;
  }
  return Error();
}

// Creates the directory and its missing parents with rwxrwxrwx before the
// file-creation mask.
Error MakeDirs(const std::string& path) {
  // i stops at each '/' after the first byte and at the end, so "/a/b" creates "/a" then "/a/b"; a
  // repeated slash only yields an existing prefix.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string sub = path.substr(0, i);
    // EEXIST is accepted even for a non-directory; the stat below catches that for the final path.
    if (::mkdir(sub.c_str(), 0777) != 0 && errno != EEXIST) return Error(PathErrorText("mkdir", sub, errno));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Error(PathErrorText("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Error(PathErrorText("mkdir", path, ENOTDIR));
  return Error();
}

class SystemdManager final : public ServiceManager {
 public:
  using ServiceManager::ServiceManager;

  Error Install() override;
  Error Uninstall() override;
  Error Start() override { return RunAction("start"); }
  Error Stop() override { return RunAction("stop"); }
  Error Restart() override { return RunAction("restart"); }
  std::pair<ServiceStatus, Error> Status() override;

 private:
  bool UserService() const { return definition().option.Bool("UserService", false); }
  std::string UnitName() const { return definition().name + ".service"; }
  Result<std::string> UnitPath() const;

  // A command without captured output: "--user" follows the action word.
  CommandResult Uncaptured(std::string action, std::vector<std::string> rest) const {
    std::vector<std::string> args{std::move(action)};
    if (UserService()) args.emplace_back("--user");
    for (std::string& a : rest) args.push_back(std::move(a));
    return RunExternalCommand(kSystemctl, false, args);
  }
  // A command with captured output: "--user" comes last.
  CommandResult Captured(std::vector<std::string> args) const {
    if (UserService()) args.emplace_back("--user");
    return RunExternalCommand(kSystemctl, true, args);
  }
  Error RunAction(std::string action) const { return Uncaptured(std::move(action), {UnitName()}).error; }

  bool OutputFileSupport() const;
  UnitValues ReadValues(std::string path) const;
};

Result<std::string> SystemdManager::UnitPath() const {
  // A system unit goes under /etc/systemd/system within the machine's root; a user unit goes under
  // $HOME/.config/systemd/user, whose directories are created here, so Uninstall can create them
  // too.
  if (!UserService()) return machine().Path("/etc/systemd/system/" + UnitName());
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  const std::string dir = machine().Path(JoinPath(home, ".config/systemd/user"));
  if (Error err = MakeDirs(dir)) return err;
  return JoinPath(dir, UnitName());
}

bool SystemdManager::OutputFileSupport() const {
  const CommandResult r = Captured({"--version"});
  // If the version query fails, or its output has no version, file output is assumed supported;
  // "systemd 235" gives false and "systemd 236" gives true.
  if (r.error) return true;
  const std::optional<std::int64_t> version = ParseSystemdVersion(r.output);
  return !version || *version > kLastVersionWithoutOutputFiles;
}

UnitValues SystemdManager::ReadValues(std::string path) const {
  const Options& opt = definition().option;
  UnitValues v;
  v.def = &definition();
  v.path = std::move(path);
  // Defaults: no reload signal or PID file, no LimitNOFILE (-1), Restart "always", LogOutput off
  // and /var/log as log directory.
  v.reloadSignal = opt.String("ReloadSignal", "");
  v.pidFile = opt.String("PIDFile", "");
  v.limitNoFile = opt.Int("LimitNOFILE", -1);
  v.restart = opt.String("Restart", "always");
  v.successExitStatus = opt.String("SuccessExitStatus", "");
  v.logOutput = opt.Bool("LogOutput", false);
  v.logDirectory = opt.String("LogDirectory", "/var/log");
  return v;
}

Error SystemdManager::Install() {
  const ServiceDefinition& def = definition();

  // Everything that can refuse the definition is settled before the unit
  // file (or a per-user unit directory) is created and before any tool runs.
  Result<std::string> exe = ServiceExecutablePath(def);
  if (!exe.ok()) return exe.error();
  // The executable path is always checked; the working and root directories only when set.
  if (Error err = CheckUnitPath("executable path", *exe)) return err;
  if (!def.workingDirectory.empty()) {
    if (Error err = CheckUnitPath("working directory", def.workingDirectory)) return err;
  }
  if (!def.chRoot.empty()) {
    if (Error err = CheckUnitPath("root directory", def.chRoot)) return err;
  }
  UnitValues values = ReadValues(std::move(exe).value());
  if (Error err = CheckLineValues(def, values)) return err;
  const std::string custom = def.option.String("SystemdScript", "");
  // An empty or absent "SystemdScript" option selects the built-in layout; both custom and the
  // built-in text live until FillLayout is done, as the views in layout require.
  Result<std::vector<LayoutPiece>> layout = ParseLayout(custom.empty() ? kDefaultLayout : custom);
  if (!layout.ok()) return layout.error();

  Result<std::string> path = UnitPath();
  if (!path.ok()) return path.error();
  if (Error err = RefuseIfPresent(*path)) return err;
  Result<UniqueFd> fd = CreateExclusively(*path, 0644);
  if (!fd.ok()) return fd.error();

  // Runs only after the file exists; its answer changes only the LogOutput lines.
  values.outputFileSupport = OutputFileSupport();
  const std::string content = FillLayout(*layout, values);
  if (Error err = WriteContent(fd->get(), content, *path)) return err;
  // systemd reads the file on "enable": it must be complete and closed first.
  if (const int err = fd->Close(); err != 0) return Error(PathErrorText("close", *path, err));

  // If enable fails, the written unit file stays and daemon-reload is not run.
  if (Error err = RunAction("enable")) return err;
  return Uncaptured("daemon-reload", {}).error;
}

Error SystemdManager::Uninstall() {
  // A failing disable returns before the unit path is resolved, so the file stays.
  if (Error err = RunAction("disable")) return err;
  Result<std::string> path = UnitPath();
  if (!path.ok()) return path.error();
  if (::unlink(path->c_str()) != 0) return Error(PathErrorText("remove", *path, errno));
  return Error();
}

std::pair<ServiceStatus, Error> SystemdManager::Status() {
  const CommandResult active = Captured({"is-active", UnitName()});
  // Exit code 0 with an error means the tool did not run or its output was
  // lost; a mere non-zero exit still carries a usable answer.
  if (active.exitCode == 0 && active.error) return {ServiceStatus::Unknown, active.error};
  const std::string_view out = active.output;
  // starts_with tolerates the trailing newline; "inactive" and "activating" do not start with
  // "active", so the order of these checks does not matter.
  if (out.starts_with("active")) return {ServiceStatus::Running, Error()};
  if (out.starts_with("inactive")) {
    // inactive alone does not tell a stopped unit from a missing one, so the unit-file listing is
    // searched for the name.
    const CommandResult list = Captured({"list-unit-files", "-t", "service", UnitName()});
    if (list.exitCode == 0 && list.error) return {ServiceStatus::Unknown, list.error};
    // A plain substring search: the name anywhere in the output counts as installed.
    if (list.output.find(definition().name) != std::string::npos) return {ServiceStatus::Stopped, Error()};
    return {ServiceStatus::Unknown, NotInstalledError()};
  }
  if (out.starts_with("activating")) return {ServiceStatus::Running, Error()};
  if (out.starts_with("failed")) return {ServiceStatus::Unknown, Error("service in failed state")};
  // Any other answer, empty output included, reads as not installed.
  return {ServiceStatus::Unknown, NotInstalledError()};
}

}  // namespace

// Takes the first "systemd " followed by a digit, e.g. "systemd 252 (252.5)" gives 252;
// occurrences followed by anything else are skipped. A digit run too long for int64 gives nullopt
// at once, without trying later occurrences.
std::optional<std::int64_t> ParseSystemdVersion(std::string_view output) {
  constexpr std::string_view kWord = "systemd ";
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t pos = output.find(kWord); pos != std::string_view::npos; pos = output.find(kWord, pos + 1)) {
    const std::size_t start = pos + kWord.size();
    if (start >= output.size() || !isDigit(output[start])) continue;
    std::size_t end = start;
    while (end < output.size() && isDigit(output[end])) ++end;
    std::int64_t version = 0;
    const auto [ptr, ec] = std::from_chars(output.data() + start, output.data() + end, version);
    if (ec != std::errc() || ptr != output.data() + end) return std::nullopt;
    return version;
  }
  return std::nullopt;
}

Result<std::unique_ptr<ServiceManager>> NewSystemdManager(ServiceHandler& handler, std::string_view platform,
                                                      const ServiceDefinition& definition,
                                                      const Machine& machine) {
  // The name becomes a file name and a tool argument; only a plain one may
  // reach them, however this backend was created.
  if (!IsSafeServiceName(definition.name)) return Error("invalid service name " + Quote(definition.name));
  // The Machine is copied into the manager; the definition and handler are held by reference and
  // must outlive it.
  return std::unique_ptr<ServiceManager>(
      std::make_unique<SystemdManager>(handler, std::string(platform), definition, machine));
}

}  // namespace ostrel::servicemgr
