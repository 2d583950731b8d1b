/*
 * Tests for the Upstart backend: each builds a manager over a temporary root with faked tools,
 * installs a job and compares it with golden files or searches it for single lines, and checks
 * that every refusal leaves no file behind and runs no tool. The UpstartTest fixture holds the
 * root, the fake tools, the handler and a definition that each test changes before calling
 * Manager(). A fake /sbin/initctl must be registered before Install, which asks it for its
 * version. UpstartScriptTest goes further and runs the generated script blocks under /bin/sh to
 * check what they actually do.
 */
#include "servicemgr/upstart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "common/path.hpp"
#include "common/strings.hpp"
#include "servicemgr/exec.hpp"
#include "servicemgr/testing/backend_fixtures.hpp"
#include "servicemgr/testing/fake_tools.hpp"

namespace ostrel::servicemgr {
namespace {

using ostrel::testing::Exists;
using ostrel::testing::FakeTools;
using ostrel::testing::Golden;
using ostrel::testing::MakeDirs;
using ostrel::testing::NullHandler;
using ostrel::testing::ProgramDefinition;
using ostrel::testing::ReadFile;
using ostrel::testing::ScopedUmask;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;
using Calls = std::vector<std::string>;

// The regex captures "1.12.1" and the dots split it into {1, 12, 1}, which is newer than both
// 0.6.5 and 1.4.0, so the job gets both the kill and the setuid stanza.
constexpr const char* kVersion1121 =
    "initctl (upstart 1.12.1)\nCopyright (C) 2006-2014 Canonical Ltd., 2011 Scott James Remnant\n";
// KillFlag and SetuidFlag each run their own QueryVersion, so a successful install is expected to
// make exactly two identical calls.
const Calls kTwoVersionQueries{"initctl --version", "initctl --version"};

// The bodies of the "pre-start script" and "script" blocks of a job file.
std::vector<std::string> ScriptBlocks(const std::string& job) {
  // An empty optional means "outside a block"; an engaged but empty string is a block with no body
  // lines yet.
  std::vector<std::string> blocks;
  std::optional<std::string> body;
  size_t start = 0;
  while (start < job.size()) {
    size_t end = job.find('\n', start);
    if (end == std::string::npos) end = job.size();
    const std::string line = job.substr(start, end - start);
    // After the last line this moves past job.size(), which ends the loop even without a trailing
    // line feed.
    start = end + 1;
    // Lines are compared whole, so indented lines never open a block, and a "script" line inside a
    // block becomes part of its body rather than nesting.
    if (!body && (line == "pre-start script" || line == "script")) {
      body.emplace();
    } else if (body && line == "end script") {
      blocks.push_back(*body);
      body.reset();
    } else if (body) {
      *body += line + "\n";
    }
  }
  // A block opened but never closed is dropped from the result; the expectation makes that visible
  // as a failure.
  EXPECT_FALSE(body) << "unterminated script block";
  return blocks;
}

// Replaces only the first occurrence; if `from` is missing the test fails and the text comes back
// unchanged, so the later comparison shows the difference.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class UpstartTest : public ::testing::Test {
 protected:
  // Install writes the job into /etc/init under the root, so that directory is made before any
  // test runs.
  void SetUp() override { MakeDirs(root.Sub("/etc/init")); }

  std::unique_ptr<ServiceManager> Manager() {
    // Machine{root.path()} makes machine().Path resolve both the job path and /sbin/initctl inside
    // the temporary directory.
    auto m = NewUpstartManager(handler, "linux-upstart", def, Machine{root.path()});
    EXPECT_TRUE(m.ok()) << m.error().message();
    return std::move(m).value();
  }
  // A non-zero code makes the version query fail, and QueryVersion then yields nothing, just as it
  // does for unparsable output.
  void FakeVersion(const std::string& output, int code = 0) { tools.Add(root.Sub("/sbin/initctl"), output, code); }
  std::string JobPath() const { return root.Sub("/etc/init/" + def.name + ".conf"); }
  std::string Job() const { return ReadFile(JobPath()); }

  TempDir root;
  FakeTools tools;
  NullHandler handler;
  ServiceDefinition def = ProgramDefinition();
};

// Install creates the file with mode 0666, so the final mode is whatever the umask leaves: 022
// gives 0644, 077 gives 0600 and 0 gives 0666.
TEST_F(UpstartTest, InstallWritesTheJobWithModeFromTheUmaskOnly) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case& c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0666}}) {
    SCOPED_TRACE(c.umask);
    // Each case needs its own root, because the exclusive create refuses a job file that an
    // earlier case left behind.
    TempDir freshRoot;
    MakeDirs(freshRoot.Sub("/etc/init"));
    FakeTools fresh;
    fresh.Add(freshRoot.Sub("/sbin/initctl"), kVersion1121);
    ScopedUmask mask(c.umask);
    auto m = NewUpstartManager(handler, "linux-upstart", def, Machine{freshRoot.path()});
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.value()->Install(), Error());
    const std::string path = freshRoot.Sub("/etc/init/quorvel001.conf");
    EXPECT_EQ(ReadFile(path), Golden("upstart_default.conf"));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // The version is asked once for each flag, and nothing is registered.
    EXPECT_EQ(fresh.Calls(), kTwoVersionQueries);
  }
}

// The argument containing '"' and the empty argument both pass the check, since only control
// characters, '\\', '$' and '`' are refused in arguments.
TEST_F(UpstartTest, InstallWritesEveryValueInItsStanza) {
  FakeVersion(kVersion1121);
  def.name = "weather";
  def.displayName = "Weather service";
  def.description = "Reports the weather";
  def.userName = "weather";
  def.chRoot = "/srv/jail";
  def.workingDirectory = "/srv/app";
  def.executable = "/srv/app/bin/weather";
  def.arguments = {"serve", "--greeting=say \"hi\"", ""};
  def.option.Set("LogOutput", true);
  def.option.Set("LogDirectory", std::string("/srv/logs"));
  ASSERT_EQ(Manager()->Install(), Error());
  EXPECT_EQ(Job(), Golden("upstart_every_value.conf"));
}

// 0.6.5 is not strictly newer than 0.6.5, so the kill stanza turns into an empty line; every empty
// value also keeps its line as "\n", so the file keeps the golden layout.
TEST_F(UpstartTest, EmptyValuesLeaveEmptyLines) {
  FakeVersion("initctl (upstart 0.6.5)\n");
  def.displayName.clear();
  def.workingDirectory.clear();
  def.arguments.clear();
  ASSERT_EQ(Manager()->Install(), Error());
  std::string expected = Golden("upstart_default.conf");
  expected = Replace(expected, "description    \"quorvel001 service\"\n", "\n");
  expected = Replace(expected, "kill signal INT\n", "\n");
  expected = Replace(expected, "chdir /opt/app\n", "\n");
  // With no arguments, nothing follows the executable on the exec line.
  expected = Replace(expected, "exec /opt/app/prog \"run\"\n", "exec /opt/app/prog\n");
  EXPECT_EQ(Job(), expected);
}

// With the definition's executable empty, the job is expected to exec the path that ReadSelfExe
// reports.
TEST_F(UpstartTest, InstallWritesTheRunningExecutableByDefault) {
  FakeVersion(kVersion1121);
  def.executable.clear();
  auto self = ReadSelfExe();
  ASSERT_TRUE(self.ok());
  ASSERT_EQ(Manager()->Install(), Error());
  EXPECT_NE(Job().find("\n    exec " + self.value() + " \"run\"\n"), std::string::npos) << Job();
}

// Both thresholds are strict: kill needs a version above 0.6.5 and setuid one above 1.4.0. Any
// unusable answer (no match, rejected separators, empty output, a non-zero exit, a missing tool)
// assumes the newest behaviour, so both flags are on. Without setuid, the user is switched by
// "sudo -E -u" on the exec line instead.
TEST_F(UpstartTest, VersionDecidesTheKillAndSetuidFlags) {
  struct Case {
    const char* label;
    std::optional<std::string> output;  // nothing: no /sbin/initctl at all
    int code;
    bool kill;
    bool setuid;
  };
  // The arrays compare lexicographically, e.g. {1,4,0} > {0,6,5} holds but {1,4,0} > {1,4,0} does
  // not, so 1.4.0 gets kill but not setuid.
  const Case cases[] = {
      {"0.6.5", "initctl (upstart 0.6.5)\n", 0, false, false},
      {"0.6.6", "initctl (upstart 0.6.6)\n", 0, true, false},
      {"1.4.0", "initctl (upstart 1.4.0)\n", 0, true, false},
      {"1.4.1", "initctl (upstart 1.4.1)\n", 0, true, true},
      {"1.12.1", kVersion1121, 0, true, true},
      {"separators not dots", "initctl (upstart 1-2-3)\n", 0, true, true},
      {"no pattern", "upstart 0.6.5\n", 0, true, true},
      {"empty output", "", 0, true, true},
      {"non-zero exit", "initctl (upstart 0.6.5)\n", 1, true, true},
      {"missing /sbin/initctl", std::nullopt, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir freshRoot;
    MakeDirs(freshRoot.Sub("/etc/init"));
    FakeTools fresh;
    if (c.output) fresh.Add(freshRoot.Sub("/sbin/initctl"), *c.output, c.code);
    ServiceDefinition d = ProgramDefinition();
    d.userName = "svc";
    auto m = NewUpstartManager(handler, "linux-upstart", d, Machine{freshRoot.path()});
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.value()->Install(), Error());
    const std::string job = ReadFile(freshRoot.Sub("/etc/init/quorvel001.conf"));
    EXPECT_EQ(job.find("\nkill signal INT\n") != std::string::npos, c.kill) << job;
    EXPECT_EQ(job.find("\nsetuid svc\n") != std::string::npos, c.setuid) << job;
    const bool sudo = job.find("\n    exec sudo -E -u svc /opt/app/prog \"run\"\n") != std::string::npos;
    EXPECT_EQ(sudo, !c.setuid) << job;
    // Without a registered fake, the version queries are still made but are expected not to show
    // up in Calls().
    EXPECT_EQ(fresh.Calls(), c.output ? kTwoVersionQueries : Calls{});
  }
}

TEST(UpstartVersionTest, ParsesTheFirstMatchIntoAtMostThreeNumbers) {
  struct Case {
    const char* output;
    std::optional<UpstartVersion> version;
  };
  // The pattern needs three digit runs joined by any two characters other than a line feed.
  // "0.605" matches as 0, '.', 6, '0', 5; only the first dot splits it, and "605" is parsed whole,
  // giving {0, 605, 0}. "12345" has no dot at all and gives {12345, 0, 0}. "1.2" is too short to
  // match.
  const Case cases[] = {
      {"initctl (upstart 1.12.1)", UpstartVersion{1, 12, 1}},
      {"first line\ninitctl (upstart 0.6.5)\ntrailer", UpstartVersion{0, 6, 5}},
      {"initctl (upstart 1.2.3) initctl (upstart 4.5.6)", UpstartVersion{1, 2, 3}},
      // The separators match any character, but only dots split.
      {"initctl (upstart 1-2-3)", std::nullopt},
      {"initctl (upstart 1.2x3)", std::nullopt},
      {"initctl (upstart 0.605)", UpstartVersion{0, 605, 0}},
      {"initctl (upstart 12345)", UpstartVersion{12345, 0, 0}},
      // A separator never spans a line break, so the later version counts.
      {"initctl (upstart 1\n2\n3) initctl (upstart 0.6.5)", UpstartVersion{0, 6, 5}},
      // Any other character, a carriage return too, is a separator.
      {"initctl (upstart 1\r2\r3) initctl (upstart 0.6.5)", std::nullopt},
      {"initctl (upstart 1.2)", std::nullopt},
      {"initctl (upstart 1.2.3", std::nullopt},
      {"initctl(upstart 1.2.3)", std::nullopt},
      {"initctl (upstart 99999999999999999999.0.0)", std::nullopt},
      {"", std::nullopt},
  };
  // "1.2x3" matches, but the piece "2x3" leaves characters unparsed and is rejected. The oversized
  // number makes from_chars fail with out of range. With "\r" the first candidate matches and then
  // fails, and the search never tries the later version.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ParseUpstartVersion(c.output), c.version);
  }
}

// RefuseIfPresent runs before the version query, so a refused install makes no calls and leaves
// the existing content untouched.
TEST_F(UpstartTest, SecondInstallIsRefusedWithoutRunningAnything) {
  FakeVersion(kVersion1121);
  WriteFile(JobPath(), "# an existing job\n");
  EXPECT_EQ(Manager()->Install(), Error("Init already exists: " + JobPath()));
  EXPECT_EQ(Job(), "# an existing job\n");

  ASSERT_EQ(::unlink(JobPath().c_str()), 0);
  // A dangling symlink: a check that followed the link would see nothing, and a create through it
  // would make /nowhere. The test expects it to count as present and /nowhere to stay absent.
  ASSERT_EQ(::symlink(root.Sub("/nowhere").c_str(), JobPath().c_str()), 0);
  EXPECT_EQ(Manager()->Install(), Error("Init already exists: " + JobPath()));
  EXPECT_FALSE(Exists(root.Sub("/nowhere")));
  EXPECT_EQ(tools.Calls(), Calls{});
}

// The UserService option is checked first in both Install and Uninstall, so neither one touches
// the job file.
TEST_F(UpstartTest, UserServicesAreRefused) {
  FakeVersion(kVersion1121);
  def.option.Set("UserService", true);
  const Error refusal("User services are not supported on Upstart.");
  EXPECT_EQ(Manager()->Install(), refusal);
  EXPECT_FALSE(Exists(JobPath()));
  WriteFile(JobPath(), "x");
  EXPECT_EQ(Manager()->Uninstall(), refusal);
  EXPECT_TRUE(Exists(JobPath()));
  EXPECT_EQ(tools.Calls(), Calls{});
}

// CheckValues runs before the file is created and before the version is queried, so every refusal
// leaves no file and makes no call. The message quotes the value and the first offending
// character.
TEST_F(UpstartTest, ValuesTheJobWouldInterpretAreRefusedBeforeAnythingIsCreated) {
  struct Case {
    std::function<void(ServiceDefinition&)> change;
    const char* subject;
    const char* character;
  };
  // Each helper returns a change that sets exactly one field, so the case under test is the only
  // offending value.
  auto exe = [](std::string v) { return [v](ServiceDefinition& d) { d.executable = v; }; };
  auto wd = [](std::string v) { return [v](ServiceDefinition& d) { d.workingDirectory = v; }; };
  // "run" comes first so that only the second argument can be refused.
  auto arg = [](std::string v) { return [v](ServiceDefinition& d) { d.arguments = {"run", v}; }; };
  const std::string tail = " cannot be written safely into the Upstart job file: ";
  const Case cases[] = {
      {exe("/opt/my app/prog"), R"(executable path "/opt/my app/prog")", R"(" ")"},
      {exe("/opt/a\tb/prog"), R"(executable path "/opt/a\tb/prog")", R"("\t")"},
      {exe("/opt/a\nstop on x/prog"), R"(executable path "/opt/a\nstop on x/prog")", R"("\n")"},
      {exe("/opt/a\"b/prog"), R"(executable path "/opt/a\"b/prog")", R"("\"")"},
      {exe("/opt/a'b/prog"), R"(executable path "/opt/a'b/prog")", R"("'")"},
      {exe("/opt/a\\b/prog"), R"(executable path "/opt/a\\b/prog")", R"("\\")"},
      {exe("/opt/$HOME/prog"), R"(executable path "/opt/$HOME/prog")", R"("$")"},
      {exe("/opt/a`id`/prog"), R"(executable path "/opt/a`id`/prog")", R"("`")"},
      {exe("/opt/a;b/prog"), R"(executable path "/opt/a;b/prog")", R"(";")"},
      {exe("/opt/a&b/prog"), R"(executable path "/opt/a&b/prog")", R"("&")"},
      {exe("/opt/a|b/prog"), R"(executable path "/opt/a|b/prog")", R"("|")"},
      {exe("/opt/a>b/prog"), R"(executable path "/opt/a>b/prog")", R"(">")"},
      {exe("/opt/a(b/prog"), R"(executable path "/opt/a(b/prog")", R"("(")"},
      {exe("/opt/a*/prog"), R"(executable path "/opt/a*/prog")", R"("*")"},
      {exe("/opt/a#b/prog"), R"(executable path "/opt/a#b/prog")", R"("#")"},
      {wd("/opt/my app"), R"(working directory "/opt/my app")", R"(" ")"},
      {wd("/opt/a#b"), R"(working directory "/opt/a#b")", R"("#")"},
      {wd("/opt/a\"b"), R"(working directory "/opt/a\"b")", R"("\"")"},
      {arg("$(reboot)"), R"x(argument "$(reboot)")x", R"("$")"},
      {arg("a`id`"), R"(argument "a`id`")", R"("`")"},
      {arg("ends\\"), R"(argument "ends\\")", R"("\\")"},
      {arg("a\nend script"), R"(argument "a\nend script")", R"("\n")"},
      {[](ServiceDefinition& d) { d.displayName = "say \"hi\""; },
       R"(display name "say \"hi\"")", R"("\"")"},
      {[](ServiceDefinition& d) { d.description = "x\nsetuid root"; },
       R"(description "x\nsetuid root")", R"("\n")"},
      {[](ServiceDefinition& d) { d.userName = "a b"; }, R"(user "a b")", R"(" ")"},
      {[](ServiceDefinition& d) { d.chRoot = "/srv;x"; }, R"(root directory "/srv;x")", R"(";")"},
      {[](ServiceDefinition& d) {
         // The log directory is checked only when LogOutput is on, so both options are set.
         d.option.Set("LogOutput", true);
         d.option.Set("LogDirectory", std::string("/var/log/$x"));
       },
       R"(log directory "/var/log/$x")", R"("$")"},
  };
  FakeVersion(kVersion1121);
  for (const Case& c : cases) {
    // Each case starts from a fresh definition, so an earlier case's change cannot be what
    // triggers a later refusal.
    def = ProgramDefinition();
    c.change(def);
    const std::string message = std::string(c.subject) + tail + c.character + " would be interpreted";
    SCOPED_TRACE(message);
    EXPECT_EQ(Manager()->Install(), Error(message));
    EXPECT_FALSE(Exists(JobPath()));
  }
  EXPECT_EQ(tools.Calls(), Calls{});
}

// With LogOutput off the log directory is never written into the job, so even a '$' in it passes
// and the output stays the default golden file.
TEST_F(UpstartTest, LogDirectoryIsNotCheckedWhenNotWritten) {
  FakeVersion(kVersion1121);
  def.option.Set("LogDirectory", std::string("/var/log/$x"));
  ASSERT_EQ(Manager()->Install(), Error());
  EXPECT_EQ(Job(), Golden("upstart_default.conf"));
}

// Uninstall is only an unlink: it stops nothing, and a second call reports ENOENT through
// PathErrorText.
TEST_F(UpstartTest, UninstallDeletesOnlyTheJob) {
  WriteFile(JobPath(), "x");
  EXPECT_EQ(Manager()->Uninstall(), Error());
  EXPECT_FALSE(Exists(JobPath()));
  EXPECT_EQ(Manager()->Uninstall(), Error("remove " + JobPath() + ": no such file or directory"));
  EXPECT_EQ(tools.Calls(), Calls{});
}

// The control commands run "initctl" found by name, not /sbin/initctl under the root; a non-zero
// exit comes back as "exit status N".
TEST_F(UpstartTest, ControlCommandsRunOneInitctlCommand) {
  struct Case {
    Error (ServiceManager::*op)();
    int code;
    const char* call;
    Error error;
  };
  const Case cases[] = {
      {&ServiceManager::Start, 0, "initctl start quorvel001", Error()},
      {&ServiceManager::Start, 1, "initctl start quorvel001", Error("exit status 1")},
      {&ServiceManager::Stop, 0, "initctl stop quorvel001", Error()},
      {&ServiceManager::Stop, 3, "initctl stop quorvel001", Error("exit status 3")},
      {&ServiceManager::Restart, 0, "initctl restart quorvel001", Error()},
      {&ServiceManager::Restart, 1, "initctl restart quorvel001", Error("exit status 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    FakeTools fresh;
    fresh.Add("initctl", "", c.code);
    auto m = Manager();
    // Calling through a pointer to member dispatches virtually to the Upstart implementation.
    EXPECT_EQ(((*m).*c.op)(), c.error);
    EXPECT_EQ(fresh.Calls(), Calls{c.call});
  }
}

// No initctl is registered here, so the failed exec is expected to come back as the error
// unchanged.
TEST_F(UpstartTest, ControlCommandsReportAMissingTool) {
  EXPECT_EQ(Manager()->Start(),
            Error(R"("initctl" failed: exec: "initctl": executable file not found in $PATH)"));
}

// Only the prefix "<name> start/running" or "<name> stop/waiting" decides the result. Exit codes 0
// and 1, and even being killed after printing, are expected to give the same status. "quorvel0011"
// fails because a '1' follows the name where a space must.
TEST_F(UpstartTest, StatusComesFromTheOutputPrefixWhateverTheExitStatus) {
  struct Case {
    const char* label;
    std::string script;
    ServiceStatus status;
    Error error;
  };
  // The output goes between single quotes in the fake's script, so these outputs contain none.
  auto tool = [](const std::string& out, int code) {
    return "printf '%s' '" + out + "'\nexit " + std::to_string(code);
  };
  const Case cases[] = {
      {"running", tool("quorvel001 start/running, process 812\n", 0), ServiceStatus::Running, Error()},
      {"running, exit 1", tool("quorvel001 start/running, process 812\n", 1), ServiceStatus::Running, Error()},
      {"waiting", tool("quorvel001 stop/waiting\n", 0), ServiceStatus::Stopped, Error()},
      {"waiting, exit 1", tool("quorvel001 stop/waiting\n", 1), ServiceStatus::Stopped, Error()},
      {"running, killed", "printf 'quorvel001 start/running\\n'; kill -9 $$", ServiceStatus::Running, Error()},
      {"other job", tool("other start/running, process 9\n", 0), ServiceStatus::Unknown, NotInstalledError()},
      {"longer name", tool("quorvel0011 start/running\n", 0), ServiceStatus::Unknown, NotInstalledError()},
      {"other state", tool("quorvel001 start/pre-start\n", 0), ServiceStatus::Unknown, NotInstalledError()},
      {"not at start", tool(" quorvel001 start/running\n", 0), ServiceStatus::Unknown, NotInstalledError()},
      {"empty, exit 1", tool("", 1), ServiceStatus::Unknown, NotInstalledError()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTools fresh;
    fresh.AddScript("initctl", c.script);
    const auto [status, error] = Manager()->Status();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(fresh.Calls(), Calls{"initctl status quorvel001"});
  }
  // With the fake gone, initctl cannot run at all; the code returns that error directly, while
  // every other outcome goes through the output check.
  const auto [status, error] = Manager()->Status();
  EXPECT_EQ(status, ServiceStatus::Unknown);
  EXPECT_EQ(error, Error(R"("initctl" failed: exec: "initctl": executable file not found in $PATH)"));
}

// "sh -n" parses each block without running it. 1.12.1 writes setuid and 1.4.0 writes the sudo
// form, so both exec lines are parsed. The job is removed between versions because Install refuses
// an existing one.
TEST_F(UpstartTest, ScriptBlocksAreValidShell) {
  def.userName = "svc";
  def.option.Set("LogOutput", true);
  for (const char* version : {"initctl (upstart 1.12.1)\n", "initctl (upstart 1.4.0)\n"}) {
    SCOPED_TRACE(version);
    FakeVersion(version);
    ASSERT_EQ(Manager()->Install(), Error());
    const auto blocks = ScriptBlocks(Job());
    ASSERT_EQ(blocks.size(), 2u);
    for (const std::string& block : blocks) {
      const CommandResult r = RunExternalCommand("/bin/sh", false, {"-n", "-c", block});
      EXPECT_EQ(r.error, Error()) << block;
    }
    ASSERT_EQ(::unlink(JobPath().c_str()), 0);
  }
}

// Upstart runs each block with "/bin/sh -e"; so do these tests.
class UpstartScriptTest : public UpstartTest {
 protected:
  // A fake "stop" is registered so that the pre-start block's stop shows up in Calls(). GREETING
  // is unset so that the inherited environment cannot leak into the program's output.
  void SetUp() override {
    UpstartTest::SetUp();
    FakeVersion(kVersion1121);
    tools.Add("stop");
    program = work.Sub("bin/prog");
    // The program prints each argument followed by '|', then GREETING, and writes "oops" to
    // stderr, so both output streams can be checked.
    WriteFile(program, "#!/bin/sh\nprintf '%s|' \"$@\"\nprintf 'GREETING=%s\\n' \"$GREETING\"\necho oops >&2\n", 0755);
    def.executable = program;
    // "two words" must reach the program as one argument, which shows that QuoteArgument keeps it
    // as a single word.
    def.arguments = {"run", "two words"};
    ::unsetenv("GREETING");
  }

  std::vector<std::string> InstalledBlocks() {
    EXPECT_EQ(Manager()->Install(), Error());
    return ScriptBlocks(Job());
  }
  static CommandResult RunBlock(const std::string& block) {
    return RunExternalCommand("/bin/sh", true, {"-e", "-c", block});
  }
  // The job reads /etc/sysconfig/<name>; the test points it at its own file.
  std::string WithSysconfig(const std::string& block) const {
    std::string out = block;
    // Replaces every occurrence, because the block names the file both in the test and in the "."
    // line.
    for (size_t at; (at = out.find("/etc/sysconfig/quorvel001")) != std::string::npos;) {
      out.replace(at, std::string("/etc/sysconfig/quorvel001").size(), work.Sub("sysconfig"));
    }
    return out;
  }

  TempDir work;
  std::string program;
};

TEST_F(UpstartScriptTest, PreStartStopsTheJobUnlessTheProgramIsAnExecutableFile) {
  const std::string preStart = InstalledBlocks().at(0);
  struct Case {
    const char* label;
    std::function<void()> prepare;
    bool stops;
  };
  // "-f" is false for a directory and for a missing path, and "-x" is false for mode 0644; any of
  // these makes the block call stop.
  const Case cases[] = {
      {"executable file", [] {}, false},
      {"not executable", [&] { ::chmod(program.c_str(), 0644); }, true},
      {"missing", [&] { ::unlink(program.c_str()); }, true},
      {"directory", [&] { MakeDirs(program); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    // Counting from here excludes the version queries that Install already made.
    const size_t before = tools.Calls().size();
    const CommandResult r = RunBlock(preStart);
    // After stop the block runs "exit 0", so even under "sh -e" a stopped job is no error.
    EXPECT_EQ(r.error, Error());
    const Calls calls = tools.Calls();
    EXPECT_EQ(calls.size() - before, c.stops ? 1u : 0u);
    if (c.stops) {
      EXPECT_EQ(calls.back(), "stop");
    }
  }
}

// Without the sysconfig file, GREETING is empty. Once the file exists, "set -a" exports what it
// assigns, so the exec'd program sees GREETING=hello.
TEST_F(UpstartScriptTest, MainScriptExportsTheSysconfigAndExecsTheProgram) {
  const std::string main = WithSysconfig(InstalledBlocks().at(1));
  CommandResult r = RunBlock(main);
  EXPECT_EQ(r.error, Error());
  EXPECT_EQ(r.output, "run|two words|GREETING=\n");

  WriteFile(work.Sub("sysconfig"), "GREETING=hello\n");
  r = RunBlock(main);
  EXPECT_EQ(r.error, Error());
  EXPECT_EQ(r.output, "run|two words|GREETING=hello\n");
}

// The ">>" redirections append and send both streams away from the caller, so two runs leave
// doubled log contents and no output.
TEST_F(UpstartScriptTest, MainScriptAppendsToTheLogFiles) {
  def.option.Set("LogOutput", true);
  def.option.Set("LogDirectory", work.Sub("logs"));
  MakeDirs(work.Sub("logs"));
  const std::string main = WithSysconfig(InstalledBlocks().at(1));
  for (int i = 0; i < 2; ++i) {
    const CommandResult r = RunBlock(main);
    EXPECT_EQ(r.error, Error());
    EXPECT_EQ(r.output, "");
  }
  EXPECT_EQ(ReadFile(work.Sub("logs/quorvel001.out")), "run|two words|GREETING=\nrun|two words|GREETING=\n");
  EXPECT_EQ(ReadFile(work.Sub("logs/quorvel001.err")), "oops\noops\n");
}

// Platform() returns the string passed in, and String() gives the display name. An empty name and
// a name containing a path are both refused before any manager is built.
TEST(UpstartManagerTest, RefusesNamesThatAreNotPlain) {
  NullHandler handler;
  ServiceDefinition d = ProgramDefinition();
  auto ok = NewUpstartManager(handler, "linux-upstart", d, Machine{});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()->Platform(), "linux-upstart");
  EXPECT_EQ(ok.value()->String(), "quorvel001 service");
  d.name = "";
  EXPECT_EQ(NewUpstartManager(handler, "linux-upstart", d, Machine{}).error(),
            Error("Config.Name field is required."));
  d.name = "../x";
  EXPECT_EQ(NewUpstartManager(handler, "linux-upstart", d, Machine{}).error(),
            Error(R"(invalid service name "../x")"));
}

}  // namespace
}  // namespace ostrel::servicemgr
