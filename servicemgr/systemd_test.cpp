/*
 * Exercises the systemd backend by building managers with NewSystemdManager over a temporary root
 * and running them against a scripted systemctl placed first on PATH. Each test then checks the
 * unit text and mode, the exact systemctl command lines recorded, and the error texts. SetUp
 * builds a PATH of only the scripted tools plus symlinks to a few real helpers, and Systemctl()
 * rewrites the script with canned replies. Table tests share one fixture, so each case deletes the
 * unit and counts only its own calls with MarkCalls/NewCalls. SystemdUserTest repeats the flows
 * with the UserService option under a controlled HOME.
 */
#include "servicemgr/systemd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "servicemgr/exec.hpp"
#include "servicemgr/service.hpp"
#include "servicemgr/testing/backend_fixtures.hpp"
#include "servicemgr/testing/fake_tools.hpp"

namespace ostrel::servicemgr {
namespace {

using ::ostrel::testing::Exists;
using ::ostrel::testing::FakeTools;
using ::ostrel::testing::Golden;
using ::ostrel::testing::MakeDirs;
using ::ostrel::testing::ModeOf;
using ::ostrel::testing::NullHandler;
using ::ostrel::testing::ProgramDefinition;
using ::ostrel::testing::ReadFile;
using ::ostrel::testing::ScopedUmask;
using ::ostrel::testing::TempDir;
using ::ostrel::testing::WriteFile;
using Calls = std::vector<std::string>;

// System unit directory; it is always joined under the temporary root by root_.Sub in SetUp and
// UnitPath, so tests write into the root rather than the host's /etc.
constexpr const char* kUnitDir = "/etc/systemd/system";

// A definition that fills every optional line of the unit.
ServiceDefinition EveryOptionDefinition() {
  ServiceDefinition def = ProgramDefinition();
  def.dependencies = {"After=network.target", "Wants=network-online.target"};
  def.chRoot = "/srv/jail";
  def.userName = "svc";
  // The second argument holds double quotes; the expected unit shows them escaped as \" inside the
  // quoted argument.
  def.arguments = {"run", "say \"hi\""};
  // Spaces in the executable and working directory exercise the \x20 escaping of both.
  def.executable = "/opt/my app/prog";
  def.workingDirectory = "/opt/my app";
  def.option.Set("ReloadSignal", std::string("HUP"));
  def.option.Set("PIDFile", std::string("/run/app.pid"));
  def.option.Set("LogOutput", true);
  def.option.Set("LogDirectory", std::string("/var/log/app"));
  // Set as a 64-bit integer; the table test shows that a text value for this key leaves the
  // LimitNOFILE line empty.
  def.option.Set("LimitNOFILE", std::int64_t{4096});
  def.option.Set("Restart", std::string("on-failure"));
  def.option.Set("SuccessExitStatus", std::string("0 SIGTERM"));
  // Names are given out of byte order; the unit lists them as A_FIRST, SERVICE_NAME, lower,
  // because uppercase letters sort before lowercase ones in byte order.
  def.envVars = {{"SERVICE_NAME", "quorvel001"}, {"lower", "/tmp"}, {"A_FIRST", "1"}};
  return def;
}

// Splits on line feeds without keeping them, and a final line feed adds no empty entry: "a\n\nb\n"
// gives {"a", "", "b"}, and an empty string gives no lines. The line counts in the tables rely on
// this.
std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Sets or removes one environment variable for its lifetime and restores the earlier state on
// destruction. A nullopt value unsets the variable, and an absent old value means the variable is
// unset again afterwards.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before setenv or unsetenv runs, because the pointer
    // getenv returns may not survive those calls.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so that only one guard restores a given variable.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // Only the pointer is kept, so the caller's name must outlive the guard; the string literals
  // passed here do.
  const char* name_;
  std::optional<std::string> old_;
};

// One canned systemctl answer: the text printed on stdout and the exit status.
struct Reply {
  std::string output;
  int code = 0;
};

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes' own helpers, and nothing else: the machine's real systemctl
    // must never be reached, even when a test removes the fake.
    const std::string utils = scratch_.Sub("utils");
    // Each helper must resolve on the current PATH; an ASSERT failure ends SetUp for that test.
    MakeDirs(utils);
    for (const char* tool : {"cat", "cut", "rm", "ls"}) {
      Result<std::string> real = LookPath(tool);
      ASSERT_TRUE(real.ok()) << tool;
      ASSERT_EQ(::symlink(real->c_str(), (utils + "/" + tool).c_str()), 0);
    }
    // Scripted tools come first so they take precedence. Until a test adds a systemctl script,
    // looking up systemctl finds nothing, which the missing-tool tests depend on.
    const std::string path = tools_.binDir() + ":" + utils;
    ::setenv("PATH", path.c_str(), 1);
    // Only the system unit directory is created; directories for user units under the root are
    // left for Install to make.
    MakeDirs(root_.Sub(kUnitDir));
  }

  // A fake "systemctl" answering by its first argument; words without a reply
  // print nothing and succeed, "--version" defaults to a current systemd.
  void Systemctl(std::map<std::string, Reply> replies) {
    // try_emplace keeps any --version reply the caller gave. Otherwise version 252 is answered,
    // which is at or above 236, the lowest version the version table shows writing output-file
    // lines.
    replies.try_emplace("--version", Reply{"systemd 252 (252.39-1~deb12u2)\n+PAM +AUDIT -GNUTLS\n", 0});
    // Builds a shell case statement on $1. Each reply is stored in its own file and printed with
    // cat, so the output needs no shell quoting. The words are inserted unquoted, so they must be
    // plain words such as enable or --version.
    std::string body = "case \"$1\" in\n";
    int n = 0;
    for (const auto& [word, reply] : replies) {
      const std::string out = scratch_.Sub("reply-" + std::to_string(n++));
      WriteFile(out, reply.output);
      body += "  " + word + ") cat '" + out + "'; exit " + std::to_string(reply.code) + ";;\n";
    }
    // A first argument that matches no case falls through to exit 0 with no output.
    body += "esac\nexit 0";
    tools_.AddScript("systemctl", body);
  }

  // Builds a fresh manager from the current def_ on every call, so edits to def_ made after an
  // earlier Install take effect. The Machine carries the temporary root, under which unit paths
  // are resolved.
  std::unique_ptr<ServiceManager> Manager() {
    auto m = NewSystemdManager(handler_, "linux-systemd", def_, Machine{root_.path()});
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? std::move(m).value() : nullptr;
  }
  // Each call uses a new manager, so a repeated Install checks behaviour across separate managers,
  // not state kept inside one.
  Error Install() { return Manager()->Install(); }
  // The unit file name is the service name plus ".service", inside the system unit directory under
  // the root.
  std::string UnitPath() const { return root_.Sub(std::string(kUnitDir) + "/quorvel001.service"); }
  std::string Unit() const { return ReadFile(UnitPath()); }
  // Table cases share one fixture: each looks only at its own calls.
  void MarkCalls() { mark_ = tools_.Calls().size(); }
  // Returns the calls recorded after mark_; std::min clamps the start when fewer calls are
  // recorded than the mark.
  Calls NewCalls() const {
    Calls all = tools_.Calls();
    return Calls(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end());
  }

  TempDir root_;
  TempDir scratch_;
  FakeTools tools_;
  NullHandler handler_;
  ServiceDefinition def_ = ProgramDefinition();
  std::size_t mark_ = 0;
};

// Expected order for a successful system install: version query, then enable, then daemon-reload.
const Calls kInstallCalls = {"systemctl --version", "systemctl enable quorvel001.service", "systemctl daemon-reload"};

// With umask 027 the unit comes out 0640, and the user test's umask 002 leaves 0644. Both results
// fit a unit created with mode 0644 and then masked by the process umask.
TEST_F(SystemdTest, InstallWritesDefaultUnitLessUmaskThenEnablesAndReloads) {
  Systemctl({});
  ScopedUmask mask(027);
  ASSERT_EQ(Install().Text(), "<nil>");
  EXPECT_EQ(Unit(), Golden("systemd_default.service"));
  EXPECT_EQ(ModeOf(UnitPath()), 0640u);
  EXPECT_EQ(tools_.Calls(), kInstallCalls);
}

// Checks ordering: by the time enable runs, the unit is fully written and the installing process
// no longer holds it open.
TEST_F(SystemdTest, UnitIsCompleteAndClosedWhenEnableRuns) {
  const std::string snapshot = scratch_.Sub("at-enable");
  const std::string fds = scratch_.Sub("fds-at-enable");
  // The fake runs as a child of this process: its parent's open files show
  // whether the unit is still held open.
  tools_.AddScript("systemctl", "if [ \"$1\" = enable ]; then cat '" + UnitPath() + "' > '" + snapshot +
                                    "'; ls -l /proc/$PPID/fd/ > '" + fds + "'; fi\nexit 0");
  ASSERT_EQ(Install().Text(), "<nil>");
  EXPECT_EQ(ReadFile(snapshot), Golden("systemd_default.service"));
  const std::string openFiles = ReadFile(fds);
  // At least one descriptor link must be listed, which shows the listing itself worked; only then
  // does the absence of the unit name mean something.
  EXPECT_NE(openFiles.find(" -> "), std::string::npos) << openFiles;
  EXPECT_EQ(openFiles.find("quorvel001.service"), std::string::npos) << openFiles;
}

// Version 236 is the lowest that still gets output-file lines, so the golden unit includes
// StandardOutput and StandardError along with every other optional line.
TEST_F(SystemdTest, InstallWritesEveryOptionalLine) {
  def_ = EveryOptionDefinition();
  Systemctl({{"--version", {"systemd 236\n", 0}}});
  ASSERT_EQ(Install().Text(), "<nil>");
  EXPECT_EQ(Unit(), Golden("systemd_every_option.service"));
}

// Each case changes one part of the default definition, then checks the line count and chosen
// 1-based lines of the unit. The default unit has 24 lines.
TEST_F(SystemdTest, UnitLinesFollowTheDefinition) {
  struct Case {
    const char* name;
    std::function<void(ServiceDefinition&)> change;
    std::size_t lineCount;
    std::map<std::size_t, std::string> lines;  // 1-based
  };
  // Cases with no named line number each work the same way. One dependency adds one line: the
  // Dependencies line becomes a lone space, then the dependency with a trailing space. Clearing
  // the variables removes one line, so the default definition has exactly one. LimitNOFILE 0 is
  // written, while -1 or a text value leaves the line empty. LogOutput adds a line because its
  // placeholder holds two lines. Text values for LogOutput or UserService change nothing.
  const Case cases[] = {
      {"spaces escaped in paths",
       [](ServiceDefinition& d) {
         d.executable = "/opt/my app/my prog";
         d.workingDirectory = "/opt/my app";
       },
       24,
       {{3, "ConditionFileIsExecutable=/opt/my\\x20app/my\\x20prog"},
        {9, "ExecStart=/opt/my\\x20app/my\\x20prog \"run\""},
        {11, "WorkingDirectory=/opt/my\\x20app"}}},
      {"argument holding a double quote",
       [](ServiceDefinition& d) { d.arguments = {"run", "a\"b", "$x y%"}; },
       24,
       {{9, "ExecStart=/opt/app/prog \"run\" \"a\\\"b\" \"$x y%\""}}},
      {"no arguments", [](ServiceDefinition& d) { d.arguments.clear(); }, 24, {{9, "ExecStart=/opt/app/prog"}}},
      {"no working directory", [](ServiceDefinition& d) { d.workingDirectory.clear(); }, 24, {{11, ""}}},
      {"root directory with a space", [](ServiceDefinition& d) { d.chRoot = "/srv/my jail"; }, 24,
       {{10, "RootDirectory=/srv/my\\x20jail"}}},
      {"no environment variables",
       [](ServiceDefinition& d) { d.envVars.clear(); },
       23,
       {{20, "EnvironmentFile=-/etc/sysconfig/quorvel001"}, {21, ""}, {22, "[Install]"}}},
      {"one dependency",
       [](ServiceDefinition& d) { d.dependencies = {"After=network.target"}; },
       25,
       {{3, "ConditionFileIsExecutable=/opt/app/prog"}, {4, " "}, {5, "After=network.target "}, {6, ""},
        {7, "[Service]"}}},
      {"open-file limit given as text is ignored",
       [](ServiceDefinition& d) { d.option.Set("LimitNOFILE", std::string("1048576")); },
       24,
       {{16, ""}}},
      {"open-file limit 0", [](ServiceDefinition& d) { d.option.Set("LimitNOFILE", std::int64_t{0}); }, 24,
       {{16, "LimitNOFILE=0"}}},
      {"open-file limit -1", [](ServiceDefinition& d) { d.option.Set("LimitNOFILE", std::int64_t{-1}); }, 24,
       {{16, ""}}},
      {"restart policy set empty", [](ServiceDefinition& d) { d.option.Set("Restart", std::string()); }, 24,
       {{17, ""}}},
      {"log output with the default directory",
       [](ServiceDefinition& d) { d.option.Set("LogOutput", true); },
       25,
       {{15, "StandardOutput=file:/var/log/quorvel001.out"},
        {16, "StandardError=file:/var/log/quorvel001.err"},
        {17, "LimitNOFILE=1048576"}}},
      {"log output given as text is ignored",
       [](ServiceDefinition& d) { d.option.Set("LogOutput", std::string("true")); },
       24,
       {{15, ""}}},
      {"user service changes no line",
       [](ServiceDefinition& d) { d.option.Set("UserService", std::string("yes")); },
       24,
       {{12, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(UnitPath().c_str());
    // def_ persists across cases, so it is reset before each change.
    def_ = ProgramDefinition();
    c.change(def_);
    // The default script answers --version with 252, so output-file lines appear whenever
    // LogOutput is on.
    Systemctl({});
    ASSERT_EQ(Install().Text(), "<nil>");
    const std::vector<std::string> lines = Lines(Unit());
    ASSERT_EQ(lines.size(), c.lineCount);
    // Line numbers are 1-based, hence number - 1; the size ASSERT above keeps the index in range.
    for (const auto& [number, text] : c.lines) EXPECT_EQ(lines[number - 1], text) << "line " << number;
  }
}

// Output-file lines are dropped only when the version query exits 0 and parses to a number below
// 236. Unparsable text, empty output, overflow and a non-zero exit all keep the lines.
TEST_F(SystemdTest, OutputFilesDependOnTheSystemdVersion) {
  struct Case {
    const char* name;
    Reply version;
    bool outputFiles;
  };
  // "first match counts": "libsystemd 235" already contains "systemd 235", so 235 is read before
  // "systemd 300" is reached, and the lines are dropped.
  const Case cases[] = {
      {"235", {"systemd 235 (235)\n+PAM\n", 0}, false},
      {"236", {"systemd 236 (236)\n", 0}, true},
      {"first match counts", {"libsystemd 235 systemd 300\n", 0}, false},
      {"no version in output", {"systemd version unknown\n", 0}, true},
      {"no output", {"", 0}, true},
      {"number too large", {"systemd 9223372036854775808\n", 0}, true},
      {"query exits non-zero", {"systemd 235\n", 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(UnitPath().c_str());
    // Only this option is changed on the fixture's definition, so every case shares the same base.
    def_.option.Set("LogOutput", true);
    Systemctl({{"--version", c.version}});
    ASSERT_EQ(Install().Text(), "<nil>");
    const std::string unit = Unit();
    EXPECT_EQ(unit.find("StandardOutput=file:/var/log/quorvel001.out\n"
                        "StandardError=file:/var/log/quorvel001.err\n") != std::string::npos,
              c.outputFiles);
    // The two output lines fill one layout line, giving 25 lines against 24.
    EXPECT_EQ(Lines(unit).size(), c.outputFiles ? 25u : 24u);
  }
}

// The first "systemd " directly followed by a digit counts. So "systemd x systemd 77" skips the
// first match, "xsystemd 12" matches inside a word, and a double space or a capital S never
// matches. Leading zeros are read and the first non-digit ends the number, so "00236rc" gives 236.
// INT64_MAX parses, and one more gives nullopt.
TEST(ParseSystemdVersion, ReadsTheFirstMatch) {
  struct Case {
    const char* output;
    std::optional<std::int64_t> version;
  };
  const Case cases[] = {
      {"systemd 252 (252.39-1~deb12u2)\n+PAM +AUDIT\n", 252},
      {"systemd 0", 0},
      {"xsystemd 12", 12},
      {"systemd x systemd 77", 77},
      {"systemd  5", std::nullopt},
      {"Systemd 5", std::nullopt},
      {"systemd", std::nullopt},
      {"", std::nullopt},
      {"systemd 9223372036854775807", INT64_C(9223372036854775807)},
      {"systemd 9223372036854775808", std::nullopt},
      {"systemd 00236rc", 236},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSystemdVersion(c.output), c.version) << c.output;
}

// A second install on an existing unit fails before running systemctl or touching the file. The
// content and the mode 0600 set after the first install stay the same, and the calls recorded are
// still only those of the first install.
TEST_F(SystemdTest, SecondInstallIsRefusedWithoutToolOrChange) {
  Systemctl({});
  ASSERT_EQ(Install().Text(), "<nil>");
  const std::string first = Unit();
  ASSERT_EQ(::chmod(UnitPath().c_str(), 0600), 0);

  auto manager = Manager();
  // ApplyControl prefixes "Failed to <action> <String()>: " to the manager's error.
  EXPECT_EQ(ApplyControl(*manager, "install").Text(),
            "Failed to install quorvel001 service: Init already exists: " + UnitPath());
  EXPECT_EQ(Unit(), first);
  EXPECT_EQ(ModeOf(UnitPath()), 0600u);
  EXPECT_EQ(tools_.Calls(), kInstallCalls);
}

// A symlink to a missing target counts as an existing unit: install refuses instead of creating
// the target through the link, and no tool runs.
TEST_F(SystemdTest, DanglingLinkAtUnitPathIsNeverFollowed) {
  Systemctl({});
  const std::string target = root_.Sub("/elsewhere");
  ASSERT_EQ(::symlink(target.c_str(), UnitPath().c_str()), 0);
  EXPECT_EQ(Install().Text(), "Init already exists: " + UnitPath());
  EXPECT_FALSE(Exists(target));
  EXPECT_TRUE(tools_.Calls().empty());
}

// A failing enable or daemon-reload returns the tool's exit status and leaves the written unit in
// place; a failed enable stops before daemon-reload.
TEST_F(SystemdTest, FailingToolStepsKeepTheUnit) {
  struct Case {
    const char* name;
    std::map<std::string, Reply> replies;
    const char* error;
    Calls calls;
  };
  const Case cases[] = {
      {"enable fails: no reload",
       {{"enable", {"", 1}}},
       "exit status 1",
       {"systemctl --version", "systemctl enable quorvel001.service"}},
      {"reload fails", {{"daemon-reload", {"", 4}}}, "exit status 4", kInstallCalls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(UnitPath().c_str());
    // The mark is taken before this case's script is installed, so only this case's calls are
    // compared.
    MarkCalls();
    Systemctl(c.replies);
    EXPECT_EQ(Install().Text(), c.error);
    EXPECT_EQ(Unit(), Golden("systemd_default.service"));
    EXPECT_EQ(NewCalls(), c.calls);
  }
}

// With no systemctl at all the unit is still written. Output lines are kept because no version was
// read, and the lookup error is what Install returns.
TEST_F(SystemdTest, MissingSystemctlStillWritesTheUnitWithOutputFiles) {
  def_.option.Set("LogOutput", true);
  EXPECT_EQ(Install().Text(),
            "\"systemctl\" failed: exec: \"systemctl\": executable file not found in $PATH");
  const std::vector<std::string> lines = Lines(Unit());
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[14], "StandardOutput=file:/var/log/quorvel001.out");
}

// Removing the unit directory makes creating the unit fail. The open error is returned and not
// even the version query runs, so that query comes after the unit is opened.
TEST_F(SystemdTest, UnitThatCannotBeCreatedRunsNoTool) {
  Systemctl({});
  ASSERT_EQ(::rmdir(root_.Sub(kUnitDir).c_str()), 0);
  EXPECT_EQ(Install().Text(), "open " + UnitPath() + ": no such file or directory");
  EXPECT_TRUE(tools_.Calls().empty());
}

// Every value that lands in the unit is checked before any file, directory or tool call. Control
// characters (tab and DEL among them), '%', '$', '"' and '\' in paths are refused, as are relative
// or '-'-prefixed directories. The error quotes the value with escapes, so a line feed shows as \n
// and DEL as \x7f.
TEST_F(SystemdTest, ValuesThatWouldChangeTheUnitAreRefusedBeforeAnything) {
  struct Case {
    const char* name;
    std::function<void(ServiceDefinition&)> change;
    std::string error;
  };
  // Common middle of every refusal message, placed between the quoted value and the reason.
  const std::string unsafe = " cannot be written into a systemd unit: ";
  const Case cases[] = {
      {"line feed in executable", [](ServiceDefinition& d) { d.executable = "/opt/a\nb/prog"; },
       "executable path \"/opt/a\\nb/prog\"" + unsafe + "it contains a control character"},
      {"carriage return in executable", [](ServiceDefinition& d) { d.executable = "/opt/a\rb/prog"; },
       "executable path \"/opt/a\\rb/prog\"" + unsafe + "it contains a control character"},
      {"tab in executable", [](ServiceDefinition& d) { d.executable = "/opt/a\tb/prog"; },
       "executable path \"/opt/a\\tb/prog\"" + unsafe + "it contains a control character"},
      {"delete in executable", [](ServiceDefinition& d) { d.executable = "/opt/a\x7f/prog"; },
       "executable path \"/opt/a\\x7f/prog\"" + unsafe + "it contains a control character"},
      {"specifier in executable", [](ServiceDefinition& d) { d.executable = "/opt/100%n/prog"; },
       "executable path \"/opt/100%n/prog\"" + unsafe + "it contains '%'"},
      {"variable in executable", [](ServiceDefinition& d) { d.executable = "/opt/$HOME/prog"; },
       "executable path \"/opt/$HOME/prog\"" + unsafe + "it contains '$'"},
      {"quote in executable", [](ServiceDefinition& d) { d.executable = "/opt/a\"b/prog"; },
       "executable path \"/opt/a\\\"b/prog\"" + unsafe + "it contains '\"'"},
      {"backslash in executable", [](ServiceDefinition& d) { d.executable = "/opt/a\\x20b/prog"; },
       "executable path \"/opt/a\\\\x20b/prog\"" + unsafe + "it contains '\\'"},
      {"line feed in working directory", [](ServiceDefinition& d) { d.workingDirectory = "/opt\nExecStartPre=/x"; },
       "working directory \"/opt\\nExecStartPre=/x\"" + unsafe + "it contains a control character"},
      {"specifier in working directory", [](ServiceDefinition& d) { d.workingDirectory = "/opt/%h"; },
       "working directory \"/opt/%h\"" + unsafe + "it contains '%'"},
      {"variable in working directory", [](ServiceDefinition& d) { d.workingDirectory = "/opt/${X}"; },
       "working directory \"/opt/${X}\"" + unsafe + "it contains '$'"},
      {"quote in working directory", [](ServiceDefinition& d) { d.workingDirectory = "/opt/\"a\""; },
       "working directory \"/opt/\\\"a\\\"\"" + unsafe + "it contains '\"'"},
      {"backslash in working directory", [](ServiceDefinition& d) { d.workingDirectory = "/opt/a\\"; },
       "working directory \"/opt/a\\\\\"" + unsafe + "it contains '\\'"},
      {"modifier before working directory", [](ServiceDefinition& d) { d.workingDirectory = "-/opt/app"; },
       "working directory \"-/opt/app\"" + unsafe + "it is not an absolute path"},
      {"home as working directory", [](ServiceDefinition& d) { d.workingDirectory = "~"; },
       "working directory \"~\"" + unsafe + "it is not an absolute path"},
      {"line feed in description", [](ServiceDefinition& d) { d.description = "x\n[Service]"; },
       "description \"x\\n[Service]\"" + unsafe + "it contains a control character"},
      {"line feed in argument", [](ServiceDefinition& d) { d.arguments = {"run\nUser=root"}; },
       "argument \"run\\nUser=root\"" + unsafe + "it contains a control character"},
      {"line feed in dependency", [](ServiceDefinition& d) { d.dependencies = {"After=a\nExecStartPre=/x"}; },
       "dependency \"After=a\\nExecStartPre=/x\"" + unsafe + "it contains a control character"},
      {"line feed in user", [](ServiceDefinition& d) { d.userName = "svc\n"; },
       "user \"svc\\n\"" + unsafe + "it contains a control character"},
      {"line feed in root directory", [](ServiceDefinition& d) { d.chRoot = "/srv\n"; },
       "root directory \"/srv\\n\"" + unsafe + "it contains a control character"},
      {"specifier in root directory", [](ServiceDefinition& d) { d.chRoot = "/srv/%i"; },
       "root directory \"/srv/%i\"" + unsafe + "it contains '%'"},
      {"relative root directory", [](ServiceDefinition& d) { d.chRoot = "srv"; },
       "root directory \"srv\"" + unsafe + "it is not an absolute path"},
      {"line feed in environment value", [](ServiceDefinition& d) { d.envVars["SERVICE_NAME"] = "a\nUser=root"; },
       "environment variable value \"a\\nUser=root\"" + unsafe + "it contains a control character"},
      {"line feed in environment name", [](ServiceDefinition& d) { d.envVars["A\nB"] = "x"; },
       "environment variable name \"A\\nB\"" + unsafe + "it contains a control character"},
      {"line feed in an option",
       [](ServiceDefinition& d) { d.option.Set("ReloadSignal", std::string("HUP\nUser=root")); },
       "option \"ReloadSignal\" \"HUP\\nUser=root\"" + unsafe + "it contains a control character"},
      {"line feed in log directory",
       [](ServiceDefinition& d) { d.option.Set("LogDirectory", std::string("/var/log\n")); },
       "option \"LogDirectory\" \"/var/log\\n\"" + unsafe + "it contains a control character"},
  };
  // One script serves all cases, since no case may reach systemctl.
  Systemctl({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    def_ = ProgramDefinition();
    c.change(def_);
    EXPECT_EQ(Install().Text(), c.error);
    // No case creates the unit, so no unlink is needed between cases.
    EXPECT_FALSE(Exists(UnitPath()));
    EXPECT_TRUE(tools_.Calls().empty());
  }
}

// Uses every key of the header's list once. Single values appear in the same escaped form as in
// the built-in layout, Dependencies spans several lines, and EnvironmentLines is sorted and ends
// with its own line feed. The third '}' after EnvironmentLines and the trailing "} { {}" show that
// braces not forming a placeholder are copied as they are. LogDirectory /var/log/app moves the
// output files into that directory.
TEST_F(SystemdTest, CustomLayoutIsFilledWithTheSameValues) {
  def_ = EveryOptionDefinition();
  def_.option.Set("SystemdScript",
                  std::string("# {{Name}}: {{Description}}\n"
                              "exe={{Path}}{{Arguments}}|wd={{WorkingDirectory}}|root={{RootDirectory}}\n"
                              "user={{User}}|sig={{ReloadSignal}}|pid={{PIDFile}}|nofile={{LimitNOFILE}}\n"
                              "restart={{Restart}}|ok={{SuccessExitStatus}}|log={{LogDirectory}}\n"
                              "deps:{{Dependencies}}.\n"
                              "{{RootDirectoryLine}}\n{{WorkingDirectoryLine}}\n{{UserLine}}\n{{ReloadLine}}\n"
                              "{{PIDFileLine}}\n{{LogOutputLines}}\n{{LimitNOFILELine}}\n{{RestartLine}}\n"
                              "{{SuccessExitStatusLine}}\n{{EnvironmentLines}}} { {}"));
  Systemctl({});
  ASSERT_EQ(Install().Text(), "<nil>");
  EXPECT_EQ(Unit(),
            "# quorvel001: quorvel001 service\n"
            "exe=/opt/my\\x20app/prog \"run\" \"say \\\"hi\\\"\"|wd=/opt/my\\x20app|root=/srv/jail\n"
            "user=svc|sig=HUP|pid=\"/run/app.pid\"|nofile=4096\n"
            "restart=on-failure|ok=0 SIGTERM|log=/var/log/app\n"
            "deps: \nAfter=network.target  \nWants=network-online.target .\n"
            "RootDirectory=/srv/jail\n"
            "WorkingDirectory=/opt/my\\x20app\n"
            "User=svc\n"
            "ExecReload=/bin/kill -HUP \"$MAINPID\"\n"
            "PIDFile=\"/run/app.pid\"\n"
            "StandardOutput=file:/var/log/app/quorvel001.out\n"
            "StandardError=file:/var/log/app/quorvel001.err\n"
            "LimitNOFILE=4096\n"
            "Restart=on-failure\n"
            "SuccessExitStatus=0 SIGTERM\n"
            "Environment=A_FIRST=1\n"
            "Environment=SERVICE_NAME=quorvel001\n"
            "Environment=lower=/tmp\n"
            "} { {}");
  EXPECT_EQ(tools_.Calls(), kInstallCalls);
}

// Without those values, optional single values and line keys become empty; Restart shows "always",
// its value when the option is not set.
TEST_F(SystemdTest, CustomLayoutWithoutValuesLeavesOptionalPlaceholdersEmpty) {
  def_.option.Set("SystemdScript", std::string("[{{RootDirectory}}|{{PIDFile}}|{{Dependencies}}|{{UserLine}}|"
                                               "{{LogOutputLines}}|{{EnvironmentLines}}|{{Restart}}]\n"));
  def_.envVars.clear();
  Systemctl({});
  ASSERT_EQ(Install().Text(), "<nil>");
  EXPECT_EQ(Unit(), "[||||||always]\n");
}

// Keys match exactly, so added spaces or another letter case make a key unknown. The offset of an
// unclosed "{{" is 0-based: "ab{{Name" reports byte 2, and a "{{" after a complete 8-byte
// placeholder reports byte 8.
TEST_F(SystemdTest, UnusableCustomLayoutIsRefusedBeforeAnything) {
  const std::pair<const char*, const char*> cases[] = {
      {"[Unit]\n{{Nope}}\n", "invalid \"SystemdScript\" layout: unknown placeholder \"{{Nope}}\""},
      {"{{ Name }}", "invalid \"SystemdScript\" layout: unknown placeholder \"{{ Name }}\""},
      {"{{name}}", "invalid \"SystemdScript\" layout: unknown placeholder \"{{name}}\""},
      {"ab{{Name", "invalid \"SystemdScript\" layout: \"{{\" at byte 2 is not closed by \"}}\""},
      {"{{Name}}{{", "invalid \"SystemdScript\" layout: \"{{\" at byte 8 is not closed by \"}}\""},
  };
  Systemctl({});
  for (const auto& [layout, error] : cases) {
    SCOPED_TRACE(layout);
    def_.option.Set("SystemdScript", std::string(layout));
    EXPECT_EQ(Install().Text(), error);
    EXPECT_FALSE(Exists(UnitPath()));
  }
  // Checked once after all cases: no refused layout ran systemctl.
  EXPECT_TRUE(tools_.Calls().empty());
}

// Only a text value selects a custom layout; a boolean leaves the built-in layout in use.
TEST_F(SystemdTest, LayoutOptionGivenAsAnotherKindIsIgnored) {
  def_.option.Set("SystemdScript", true);
  Systemctl({});
  ASSERT_EQ(Install().Text(), "<nil>");
  EXPECT_EQ(Unit(), Golden("systemd_default.service"));
}

// Uninstall runs disable first and removes the file only when disable succeeds. A file already
// gone after a successful disable gives the remove error.
TEST_F(SystemdTest, Uninstall) {
  struct Case {
    const char* name;
    bool unitPresent;
    Reply disable;
    std::string error;
    bool unitRemains;
  };
  const Case cases[] = {
      {"disables then removes", true, {"", 0}, "<nil>", false},
      {"disable fails: file stays", true, {"", 1}, "exit status 1", true},
      {"file already gone", false, {"", 0}, "remove " + UnitPath() + ": no such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkCalls();
    // Only the unit's presence matters to uninstall, not its content.
    if (c.unitPresent) WriteFile(UnitPath(), "unit\n");
    Systemctl({{"disable", c.disable}});
    EXPECT_EQ(Manager()->Uninstall().Text(), c.error);
    EXPECT_EQ(Exists(UnitPath()), c.unitRemains);
    EXPECT_EQ(NewCalls(), Calls{"systemctl disable quorvel001.service"});
    ::unlink(UnitPath().c_str());
  }
}

// start, stop and restart each run exactly one systemctl command naming the unit. Stdout is
// dropped, and a non-zero exit becomes "exit status N" with the ApplyControl prefix.
TEST_F(SystemdTest, StartStopRestartPassTheToolResultOn) {
  for (const char* action : {"start", "stop", "restart"}) {
    for (int code : {0, 5}) {
      SCOPED_TRACE(std::string(action) + " exit " + std::to_string(code));
      MarkCalls();
      // Replies are keyed by the action word, which arrives as the script's first argument.
      Systemctl({{action, {"ignored output\n", code}}});
      const std::string expected =
          code == 0 ? "<nil>" : "Failed to " + std::string(action) + " quorvel001 service: exit status 5";
      EXPECT_EQ(ApplyControl(*Manager(), action).Text(), expected);
      EXPECT_EQ(NewCalls(), Calls{"systemctl " + std::string(action) + " quorvel001.service"});
    }
  }
}

// Status compares the is-active text case-sensitively and ignores its exit code: active or
// activating is Running, failed is an error, any other text means not installed. Only inactive
// leads to list-unit-files. That listing gives Stopped when it contains the service name anywhere
// with the same case, even inside "xquorvel001y", whatever its exit code.
TEST_F(SystemdTest, StatusMapsTheToolAnswers) {
  const std::string isActive = "systemctl is-active quorvel001.service";
  const std::string list = "systemctl list-unit-files -t service quorvel001.service";
  const std::string notInstalled(kNotInstalledMessage);
  struct Case {
    const char* name;
    Reply active;
    std::optional<Reply> listing;  // the second query, when it runs
    ServiceStatus status;
    std::string error;
  };
  const Case cases[] = {
      {"active", {"active\n", 0}, {}, ServiceStatus::Running, "<nil>"},
      {"active with non-zero exit", {"active\n", 3}, {}, ServiceStatus::Running, "<nil>"},
      {"activating with non-zero exit", {"activating\n", 3}, {}, ServiceStatus::Running, "<nil>"},
      {"failed", {"failed\n", 3}, {}, ServiceStatus::Unknown, "service in failed state"},
      {"deactivating", {"deactivating\n", 3}, {}, ServiceStatus::Unknown, notInstalled},
      {"unknown unit", {"unknown\n", 4}, {}, ServiceStatus::Unknown, notInstalled},
      {"no output", {"", 0}, {}, ServiceStatus::Unknown, notInstalled},
      {"other case", {"Active\n", 0}, {}, ServiceStatus::Unknown, notInstalled},
      {"inactive and listed",
       {"inactive\n", 3},
       Reply{"UNIT FILE STATE PRESET\nquorvel001.service disabled enabled\n\n1 unit files listed.\n", 0},
       ServiceStatus::Stopped, "<nil>"},
      {"inactive and name inside another word",
       {"inactive\n", 3},
       Reply{"xquorvel001y.service enabled\n", 0},
       ServiceStatus::Stopped, "<nil>"},
      {"inactive and listed with non-zero exit",
       {"inactive\n", 3},
       Reply{"quorvel001.service\n", 1},
       ServiceStatus::Stopped, "<nil>"},
      {"inactive and not listed",
       {"inactive\n", 3},
       Reply{"UNIT FILE STATE PRESET\n\n0 unit files listed.\n", 1},
       ServiceStatus::Unknown, notInstalled},
      {"inactive and a name differing in case",
       {"inactive\n", 3},
       Reply{"QUORVEL001.service enabled\n", 0},
       ServiceStatus::Unknown, notInstalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkCalls();
    std::map<std::string, Reply> replies{{"is-active", c.active}};
    if (c.listing) replies.emplace("list-unit-files", *c.listing);
    Systemctl(replies);
    const auto [status, err] = Manager()->Status();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err.Text(), c.error);
    // The second query must have run exactly when the case supplies a listing.
    EXPECT_EQ(NewCalls(), c.listing ? (Calls{isActive, list}) : (Calls{isActive}));
  }
}

// A systemctl that cannot run gives Unknown plus the lookup error, both before the first query and
// between the two queries.
TEST_F(SystemdTest, StatusPassesOnAToolThatCannotRun) {
  const std::string missing = "\"systemctl\" failed: exec: \"systemctl\": executable file not found in $PATH";
  {
    const auto [status, err] = Manager()->Status();
    EXPECT_EQ(status, ServiceStatus::Unknown);
    EXPECT_EQ(err.Text(), missing);
  }
  // The tool vanishes after answering the first query.
  tools_.AddScript("systemctl", "rm \"$0\"\necho inactive\nexit 3");
  const auto [status, err] = Manager()->Status();
  EXPECT_EQ(status, ServiceStatus::Unknown);
  EXPECT_EQ(err.Text(), missing);
  // Only is-active is recorded, because the script has removed itself before list-unit-files is
  // looked up.
  EXPECT_EQ(tools_.Calls(), Calls{"systemctl is-active quorvel001.service"});
}

// Runs with UserService true and HOME set to /home/u for the fixture's lifetime; user units go to
// HOME/.config/systemd/user joined under the temporary root.
class SystemdUserTest : public SystemdTest {
 protected:
  std::string UserUnitDir() const { return root_.Sub("/home/u/.config/systemd/user"); }
  std::string UserUnitPath() const { return UserUnitDir() + "/quorvel001.service"; }
  void SetUp() override {
    SystemdTest::SetUp();
    def_.option.Set("UserService", true);
  }
  // Initialised with the fixture, before SetUp runs, and restored when the fixture is destroyed.
  EnvGuard home_{"HOME", "/home/u"};
};

// Missing directories on the user unit path are created, 0775 under umask 002, and the unit gets
// 0644. Every systemctl command gains --user after its action word, and a repeat install is
// refused as for system units.
TEST_F(SystemdUserTest, InstallCreatesTheDirectoryAndAddsUserToEveryCommand) {
  Systemctl({});
  ScopedUmask mask(002);
  ASSERT_EQ(Install().Text(), "<nil>");
  EXPECT_EQ(ReadFile(UserUnitPath()), Golden("systemd_default.service"));
  EXPECT_FALSE(Exists(UnitPath()));
  EXPECT_EQ(ModeOf(UserUnitPath()), 0644u);
  for (const char* dir : {"/home", "/home/u", "/home/u/.config", "/home/u/.config/systemd",
                          "/home/u/.config/systemd/user"}) {
    EXPECT_EQ(ModeOf(root_.Sub(dir)), 0775u) << dir;
  }
  EXPECT_EQ(tools_.Calls(), (Calls{"systemctl --version --user", "systemctl enable --user quorvel001.service",
                                   "systemctl daemon-reload --user"}));

  EXPECT_EQ(Install().Text(), "Init already exists: " + UserUnitPath());
}

// Control commands put --user after the action word, while the two status queries append it at the
// end.
TEST_F(SystemdUserTest, ControlAndStatusAddUser) {
  WriteFile(UserUnitPath(), "unit\n");
  Systemctl({{"is-active", {"inactive\n", 3}}, {"list-unit-files", {"quorvel001.service enabled\n", 0}}});
  auto manager = Manager();
  EXPECT_EQ(manager->Start().Text(), "<nil>");
  EXPECT_EQ(manager->Stop().Text(), "<nil>");
  EXPECT_EQ(manager->Restart().Text(), "<nil>");
  EXPECT_EQ(manager->Status().first, ServiceStatus::Stopped);
  EXPECT_EQ(manager->Uninstall().Text(), "<nil>");
  EXPECT_FALSE(Exists(UserUnitPath()));
  EXPECT_EQ(tools_.Calls(), (Calls{"systemctl start --user quorvel001.service",
                                   "systemctl stop --user quorvel001.service",
                                   "systemctl restart --user quorvel001.service",
                                   "systemctl is-active quorvel001.service --user",
                                   "systemctl list-unit-files -t service quorvel001.service --user",
                                   "systemctl disable --user quorvel001.service"}));
}

// An unset HOME and an empty HOME both refuse the install before any directory is created or any
// tool runs.
TEST_F(SystemdUserTest, WithoutHomeNothingIsCreated) {
  Systemctl({});
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(home ? "empty" : "unset");
    // This inner guard overrides the fixture's HOME and puts /home/u back at the end of each
    // iteration.
    EnvGuard guard("HOME", home);
    EXPECT_EQ(Install().Text(), "$HOME is not defined");
    EXPECT_FALSE(Exists(root_.Sub("/home")));
    EXPECT_TRUE(tools_.Calls().empty());
  }
}

// Value checks run before the user directories are created.
TEST_F(SystemdUserTest, UnsafePathCreatesNoDirectory) {
  Systemctl({});
  def_.workingDirectory = "/opt/%u";
  EXPECT_EQ(Install().Text(),
            "working directory \"/opt/%u\" cannot be written into a systemd unit: it contains '%'");
  EXPECT_FALSE(Exists(root_.Sub("/home")));
  EXPECT_TRUE(tools_.Calls().empty());
}

// Creation rejects an empty name, path separators, spaces, line feeds and a leading dash. Creation
// also succeeds with a root that does not exist, so it does not check the root.
TEST(SystemdManagerCreation, RefusesAnUnsafeName) {
  NullHandler handler;
  for (const char* name : {"", "../x", "a b", "a\nb", "-x"}) {
    ServiceDefinition def = ProgramDefinition();
    def.name = name;
    auto m = NewSystemdManager(handler, "linux-systemd", def, Machine{"/nonexistent"});
    EXPECT_FALSE(m.ok()) << name;
  }
  ServiceDefinition def = ProgramDefinition();
  auto m = NewSystemdManager(handler, "linux-systemd", def, Machine{"/nonexistent"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->Platform(), "linux-systemd");
  // String is the name followed by " service", the same text that appears in the ApplyControl
  // error messages.
  EXPECT_EQ((*m)->String(), "quorvel001 service");
}

// Returns the first executable systemd-analyze of two fixed paths, or an empty string, which makes
// the next test skip.
std::string FindSystemdAnalyze() {
  for (const char* candidate : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// Feeds the default and every-option units to systemd-analyze verify, which must exit 0 and print
// nothing.
TEST_F(SystemdTest, UnitsPassSystemdAnalyzeVerify) {
  const std::string analyze = FindSystemdAnalyze();
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  struct Case {
    const char* name;
    ServiceDefinition def;
    const char* appDir;
  };
  const Case cases[] = {
      {"default", ProgramDefinition(), "/opt/app"},
      {"every option", EveryOptionDefinition(), "/opt/my app"},
  };
  Systemctl({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(UnitPath().c_str());
    // systemd checks that ExecStart names an executable file.
    const std::string appDir = root_.Sub(c.appDir);
    WriteFile(appDir + "/prog", "#!/bin/sh\nexit 0\n", 0755);
    def_ = c.def;
    // The executable and working directory point at the real script created inside the temporary
    // root.
    def_.executable = appDir + "/prog";
    def_.workingDirectory = appDir;
    ASSERT_EQ(Install().Text(), "<nil>");

    // Paths are single-quoted for the shell, and stderr is merged so that warnings end up in the
    // compared output.
    const std::string command = "'" + analyze + "' verify '" + UnitPath() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    // Reads until fread returns 0, so all output is collected before pclose waits for the command.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    const int status = ::pclose(pipe);
    // pclose returns a wait status, which the wait macros decode into a normal exit and its code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_EQ(output, "") << Unit();
  }
}

}  // namespace
}  // namespace ostrel::servicemgr
