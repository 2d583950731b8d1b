/*
 * Tests the SystemV backend in two layers. SystemVTest installs into a TempDir that acts as the
 * machine root, then checks the script against a golden file, the seven run-level links, the
 * refusals of unsafe values, and how Start, Stop, Restart and Status drive the service tool.
 * LiveScriptTest runs a copy of the installed script under /bin/sh against a small shell program,
 * with the pid and sysconfig paths moved into the temporary directory. The test process becomes a
 * subreaper, and Reaper threads collect each started program so /proc stops showing it. Tree
 * snapshots let a refusal test require that nothing on disk changed.
 */
#include "servicemgr/sysv.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.hpp"
#include "servicemgr/exec.hpp"
#include "servicemgr/testing/backend_fixtures.hpp"
#include "servicemgr/testing/fake_tools.hpp"

namespace ostrel::servicemgr {
namespace {

namespace fs = std::filesystem;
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

// Paths as the installed system sees them, relative to the machine root; Real maps them under the
// temporary directory. They assume ProgramDefinition names the service quorvel001.
constexpr const char* kScript = "/etc/init.d/quorvel001";
// Four S50 start links for levels 2 to 5 and three K02 kill links for levels 0, 1 and 6, the same
// levels the manager links.
constexpr const char* kLinks[] = {
    "/etc/rc2.d/S50quorvel001", "/etc/rc3.d/S50quorvel001", "/etc/rc4.d/S50quorvel001",
    "/etc/rc5.d/S50quorvel001", "/etc/rc0.d/K02quorvel001", "/etc/rc1.d/K02quorvel001",
    "/etc/rc6.d/K02quorvel001",
};

// Never throws: a missing path or a non-link yields "<not a link: ...>", which can never equal
// kScript, so a bad entry fails the comparison with a readable message instead of aborting the
// test.
std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return ec ? std::string("<not a link: ") + ec.message() + ">" : target.string();
}

// Every entry below the root, so "touches nothing" can be checked whole.
std::vector<std::string> Tree(const TempDir& root) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    // Strips the root prefix so entries read like "/etc/rc2.d/..." and snapshots from different
    // moments compare equal.
    std::string line = e.path().string().substr(root.path().size());
    // is_symlink is checked first because is_regular_file follows links; a link to a file would
    // otherwise be listed by its target's content. Directories are listed by path alone.
    if (e.is_symlink()) line += " -> " + LinkTarget(e.path().string());
    else if (e.is_regular_file()) line += " = " + ReadFile(e.path().string());
    entries.push_back(line);
  }
  // Directory iteration order is unspecified, so the list is sorted before comparison.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Each test gets a fresh root holding /etc/init.d and /etc/rc0.d to /etc/rc6.d, the directories
// Install writes into.
class SystemVTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* dir : {"/etc/init.d", "/etc/rc0.d", "/etc/rc1.d", "/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d",
                            "/etc/rc5.d", "/etc/rc6.d"}) {
      MakeDirs(root_.Sub(dir));
    }
  }

  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // failed creation is still recorded.
  std::unique_ptr<ServiceManager> Manager(const ServiceDefinition& d) {
    auto m = NewSystemVManager(handler_, "unix-systemv", d, Machine{root_.path()});
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? std::move(m).value() : nullptr;
  }

  std::string Real(const std::string& path) const { return root_.Sub(path); }

  TempDir root_;
  FakeTools tools_;
  NullHandler handler_;
  ServiceDefinition def_ = ProgramDefinition();
};

// Under umask 077 the file created with mode 0666 would get 0600. Only the manager's fchmod, which
// the umask does not affect, can yield exactly 0755.
TEST_F(SystemVTest, InstallWritesTheExactScriptWithMode0755WhateverTheUmask) {
  ScopedUmask mask(077);
  ASSERT_FALSE(Manager(def_)->Install());

  EXPECT_EQ(ReadFile(Real(kScript)), Golden("sysv_quorvel001.golden"));
  struct stat st{};
  ASSERT_EQ(::stat(Real(kScript).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(tools_.Calls().empty()) << "install never runs a tool";
}

TEST_F(SystemVTest, ScriptIsPlainPosixShell) {
  ASSERT_FALSE(Manager(def_)->Install());
  // sh -n parses the script without running any of it.
  const CommandResult parse = RunExternalCommand("/bin/sh", true, {"-n", Real(kScript)});
  EXPECT_FALSE(parse.error) << parse.error.message();

  // The parse check above has already run, so skipping here still leaves it counted.
  if (!LookPath("checkbashisms").ok()) GTEST_SKIP() << "checkbashisms is not installed";
  const CommandResult check = RunExternalCommand("checkbashisms", true, {"--posix", "--extra", Real(kScript)});
  EXPECT_FALSE(check.error) << check.error.message() << "\n" << check.output;
}

TEST_F(SystemVTest, InstallLinksTheScriptIntoSevenRunLevels) {
  ASSERT_FALSE(Manager(def_)->Install());
  for (const char* link : kLinks) {
    // The link text is the script path on the target machine, not under the temporary root, so
    // inside the test tree these links dangle; only their text is compared.
    EXPECT_EQ(LinkTarget(Real(link)), kScript) << link;
  }
  // A std::string of seven characters carries no terminator, so exactly levels 0 to 6 are checked.
  for (char level : std::string("0123456")) {
    const std::string dir = Real(std::string("/etc/rc") + level + ".d");
    // Exactly one entry per directory: the link and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << dir;
  }
}

TEST_F(SystemVTest, MissingRunLevelDirectoryDoesNotFailInstall) {
  fs::remove(Real("/etc/rc3.d"));
  ASSERT_FALSE(Manager(def_)->Install());
  // A failed symlink is ignored, and the directory is not recreated.
  EXPECT_FALSE(Exists(Real("/etc/rc3.d")));
  for (const char* link : kLinks) {
    if (std::string(link).starts_with("/etc/rc3.d/")) continue;
    EXPECT_EQ(LinkTarget(Real(link)), kScript) << link;
  }
  EXPECT_EQ(ReadFile(Real(kScript)), Golden("sysv_quorvel001.golden"));
}

TEST_F(SystemVTest, UninstallRemovesOnlyTheScriptAndInstallAgainReusesOldLinks) {
  auto m = Manager(def_);
  ASSERT_FALSE(m->Install());
  ASSERT_FALSE(m->Uninstall());
  // Uninstall unlinks only the script, so the links stay behind, dangling.
  EXPECT_FALSE(Exists(Real(kScript)));
  for (const char* link : kLinks) EXPECT_EQ(LinkTarget(Real(link)), kScript) << link;

  def_.description = "second install";
  ASSERT_FALSE(m->Install());
  // On reinstall each symlink fails because the name exists; the old links already name the same
  // path, so they lead to the new script.
  EXPECT_NE(ReadFile(Real(kScript)).find("# description: second install\n"), std::string::npos);
  for (const char* link : kLinks) EXPECT_EQ(LinkTarget(Real(link)), kScript) << link;
}

// Each case puts something different at the script path; a check that followed links would see
// nothing behind the dangling one.
TEST_F(SystemVTest, InstallRefusesWhenAnythingIsAtTheScriptPathAndTouchesNothing) {
  struct Case {
    const char* what;
    std::function<void(SystemVTest&)> prepare;
  };
  const Case cases[] = {
      {"earlier install", [](SystemVTest& t) { ASSERT_FALSE(t.Manager(t.def_)->Install()); }},
      {"dangling symbolic link",
       [](SystemVTest& t) { fs::create_symlink(t.Real("/elsewhere/script"), t.Real(kScript)); }},
      {"directory", [](SystemVTest& t) { MakeDirs(t.Real(kScript)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The root persists across loop iterations, so /etc is rebuilt before each case.
    fs::remove_all(Real("/etc"));
    SetUp();
    c.prepare(*this);
    const std::vector<std::string> before = Tree(root_);

    // A different description means an accidental write would alter the tree and fail the snapshot
    // comparison.
    ServiceDefinition other = ProgramDefinition();
    other.description = "must not be written";
    const Error err = Manager(other)->Install();
    EXPECT_EQ(err.message(), "Init already exists: " + Real(kScript));
    EXPECT_EQ(Tree(root_), before);
  }
  EXPECT_TRUE(tools_.Calls().empty());
}

// The refusal comes before any file access, so the installed script from the first line survives
// both calls.
TEST_F(SystemVTest, UserServiceIsRefusedByInstallAndUninstall) {
  ASSERT_FALSE(Manager(def_)->Install());
  const std::vector<std::string> before = Tree(root_);
  def_.option.Set("UserService", true);
  auto m = Manager(def_);
  EXPECT_EQ(m->Install().message(), "User services are not supported on SystemV.");
  EXPECT_EQ(m->Uninstall().message(), "User services are not supported on SystemV.");
  EXPECT_EQ(Tree(root_), before);

  // The script installed above still exists, so the unlink succeeds and Uninstall reports no
  // error.
  def_.option.Set("UserService", std::string("true"));
  EXPECT_FALSE(Manager(def_)->Uninstall()) << "a UserService value that is not a boolean counts as false";
}

// Each case alters one field of a fresh definition. The expected messages show Quote's escaping,
// for example a newline written as \n. An unchanged tree proves the check runs before
// CreateExclusively. A tab and 0x7f fail as control characters, "~root" fails because a tilde is
// not a plain-word character, and an empty name fails IsShellName.
TEST_F(SystemVTest, InstallRefusesValuesTheScriptWouldInterpretBeforeCreatingAnything) {
  struct Case {
    std::function<void(ServiceDefinition&)> change;
    std::string message;
  };
  const std::string suffix = " cannot be written safely into the init script";
  const Case cases[] = {
      {[](auto& d) { d.executable = "/opt/a\"pp/prog"; }, R"(executable path "/opt/a\"pp/prog")"},
      {[](auto& d) { d.executable = "/opt/$(reboot)/prog"; }, R"x(executable path "/opt/$(reboot)/prog")x"},
      {[](auto& d) { d.executable = "/opt/`reboot`/prog"; }, R"(executable path "/opt/`reboot`/prog")"},
      {[](auto& d) { d.executable = "/opt/a\\pp/prog"; }, R"(executable path "/opt/a\\pp/prog")"},
      {[](auto& d) { d.executable = "/opt/a'pp/prog"; }, R"(executable path "/opt/a'pp/prog")"},
      {[](auto& d) { d.executable = "/opt/app/prog\nreboot"; }, R"(executable path "/opt/app/prog\nreboot")"},
      {[](auto& d) { d.executable = "/opt/app/pr\tog"; }, R"(executable path "/opt/app/pr\tog")"},
      {[](auto& d) { d.executable = "/opt/app/pr\x7fog"; }, R"(executable path "/opt/app/pr\x7fog")"},
      {[](auto& d) { d.executable = "/opt/my app/prog"; }, R"(executable path "/opt/my app/prog")"},
      {[](auto& d) { d.executable = "/opt/app/p*"; }, R"(executable path "/opt/app/p*")"},
      {[](auto& d) { d.executable = "/opt/app/p?og"; }, R"(executable path "/opt/app/p?og")"},
      {[](auto& d) { d.executable = "/opt/app/[p]rog"; }, R"(executable path "/opt/app/[p]rog")"},
      {[](auto& d) { d.workingDirectory = "/opt/a'; reboot; '"; }, R"(working directory "/opt/a'; reboot; '")"},
      {[](auto& d) { d.workingDirectory = "/opt/$HOME"; }, R"(working directory "/opt/$HOME")"},
      {[](auto& d) { d.workingDirectory = "/opt/app\n"; }, R"(working directory "/opt/app\n")"},
      {[](auto& d) { d.option.Set("LogDirectory", std::string("/var/\"log")); }, R"(log directory "/var/\"log")"},
      {[](auto& d) { d.option.Set("LogDirectory", std::string("/var/`id`")); }, R"(log directory "/var/`id`")"},
      {[](auto& d) { d.arguments = {"run", "a b"}; }, R"(argument "a b")"},
      {[](auto& d) { d.arguments = {"run;reboot"}; }, R"(argument "run;reboot")"},
      {[](auto& d) { d.arguments = {"$(reboot)"}; }, R"x(argument "$(reboot)")x"},
      {[](auto& d) { d.arguments = {"*"}; }, R"(argument "*")"},
      {[](auto& d) { d.arguments = {""}; }, R"(argument "")"},
      {[](auto& d) { d.envVars["PATH"] = "/bin; reboot"; }, R"(environment variable PATH value "/bin; reboot")"},
      {[](auto& d) { d.envVars["HOME"] = "~root"; }, R"(environment variable HOME value "~root")"},
      {[](auto& d) { d.envVars["A B"] = "x"; }, R"(environment variable name "A B")"},
      {[](auto& d) { d.envVars["1X"] = "x"; }, R"(environment variable name "1X")"},
      {[](auto& d) { d.envVars[""] = "x"; }, R"(environment variable name "")"},
      {[](auto& d) { d.description = "x\nreboot"; }, R"(description "x\nreboot")"},
      {[](auto& d) { d.displayName = "x\rreboot"; }, R"(display name "x\rreboot")"},
  };
  // Nothing is created by a refused install, so no reset is needed between cases.
  for (const Case& c : cases) {
    ServiceDefinition d = ProgramDefinition();
    c.change(d);
    SCOPED_TRACE(c.message);
    const std::vector<std::string> before = Tree(root_);
    EXPECT_EQ(Manager(d)->Install().message(), c.message + suffix);
    EXPECT_EQ(Tree(root_), before);
  }
}

// Values that look unusual but reach the shell verbatim are not refused; the
// script's own assignments are evaluated to prove that.
TEST_F(SystemVTest, AcceptedValuesReachTheShellVerbatim) {
  // Inside double quotes these characters are literal, and when $cmd is expanded the shell only
  // splits fields and expands patterns, so none of them is parsed again. Bytes at or above 0x80
  // pass, because IsControl compares them as unsigned char.
  def_.executable = "/opt/#x;y&z|(w)<v>~u/pr\xc3\xb6g";
  // The working directory sits in single quotes, so blanks and pattern characters are allowed
  // there, unlike in the executable path.
  def_.workingDirectory = "/opt/my app/*";
  def_.arguments = {"run", "--level=2", "a,b:c@d%e+f"};
  def_.option.Set("LogDirectory", std::string("/var/log dir/[x] ~y"));
  // An empty value is a plain word (the loop finds no bad character), giving "export EMPTY=",
  // which sets the variable to an empty string.
  def_.envVars = {{"SERVICE_NAME", "quorvel001"}, {"EMPTY", ""}, {"LIST", "/a:/b"}};
  ASSERT_FALSE(Manager(def_)->Install());

  const CommandResult parse = RunExternalCommand("/bin/sh", true, {"-n", Real(kScript)});
  EXPECT_FALSE(parse.error) << parse.error.message();
  const std::string script = ReadFile(Real(kScript));
  EXPECT_NE(script.find("cd '/opt/my app/*' || exit 1\n"), std::string::npos);
  // Only the assignments and exports come before this line; the body would run its case statement
  // and exit, so it is cut off.
  const std::size_t end = script.find("if [ -f \"/etc/sysconfig/$name\" ]");
  ASSERT_NE(end, std::string::npos);
  // The probe prints each word of $cmd in angle brackets to show how it splits, then the remaining
  // variables one per line.
  const std::string probe = Real("/probe");
  WriteFile(probe,
            script.substr(0, end) +
                "for w in $cmd; do printf '<%s>' \"$w\"; done; echo\n"
                "printf '%s\\n' \"$name\" \"$stdout_log\" \"$stderr_log\" \"$SERVICE_NAME\" \"[$EMPTY]\" \"$LIST\"\n",
            0755);
  // The file is named probe, so $name, taken from readlink -f "$0", becomes "probe" and the log
  // paths follow from it.
  const CommandResult r = RunExternalCommand("/bin/sh", true, {probe});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.output,
            "</opt/#x;y&z|(w)<v>~u/pr\xc3\xb6g><run><--level=2><a,b:c@d%e+f>\n"
            "probe\n"
            "/var/log dir/[x] ~y/probe.log\n"
            "/var/log dir/[x] ~y/probe.err\n"
            "quorvel001\n"
            "[]\n"
            "/a:/b\n");
}

// With the three lists empty, @CD@ is replaced by nothing and no export lines are written.
TEST_F(SystemVTest, ScriptWithoutWorkingDirectoryOrEnvironmentHasNoCdAndNoExports) {
  def_.workingDirectory.clear();
  def_.envVars.clear();
  def_.arguments.clear();
  ASSERT_FALSE(Manager(def_)->Install());
  const std::string script = ReadFile(Real(kScript));
  EXPECT_EQ(script.find("cd "), std::string::npos);
  EXPECT_EQ(script.find("export"), std::string::npos);
  EXPECT_NE(script.find("\ncmd=\"/opt/app/prog\"\n"), std::string::npos);
  // Without exports, the blank line after the assignments leads straight into the body.
  EXPECT_NE(script.find("stderr_log=\"/var/log/$name.err\"\n\nif [ -f "), std::string::npos);
}

TEST_F(SystemVTest, EnvironmentIsExportedInByteOrderOfTheNames) {
  def_.envVars = {{"b", "1"}, {"SERVICE_NAME", "quorvel001"}, {"A_", "2"}, {"_z", "3"}};
  ASSERT_FALSE(Manager(def_)->Install());
  const std::string script = ReadFile(Real(kScript));
  // Byte order puts 'A' (0x41) before 'S', '_' (0x5f) before 'b' (0x62), so uppercase names come
  // first. No blank line separates the last export from the body.
  EXPECT_NE(script.find("\n\nexport A_=2\nexport SERVICE_NAME=quorvel001\nexport _z=3\nexport b=1\n"
                        "if [ -f \"/etc/sysconfig/$name\" ]; then . \"/etc/sysconfig/$name\"; fi\n\n"),
            std::string::npos)
      << script;
}

// String with a default returns "/var/log" when the option holds an integer, so the script matches
// the golden file.
TEST_F(SystemVTest, LogDirectoryOptionOfAnotherKindMeansVarLog) {
  def_.option.Set("LogDirectory", std::int64_t{1});
  ASSERT_FALSE(Manager(def_)->Install());
  EXPECT_EQ(ReadFile(Real(kScript)), Golden("sysv_quorvel001.golden"));
}

// Without /etc/init.d the exclusive create fails, and Install returns before making any link.
TEST_F(SystemVTest, InstallWithoutInitDirectoryReportsTheOpenError) {
  fs::remove(Real("/etc/init.d"));
  EXPECT_EQ(Manager(def_)->Install().message(),
            "open " + Real(kScript) + ": no such file or directory");
  for (const char* link : kLinks) EXPECT_FALSE(Exists(Real(link))) << link;
}

// Unlink on a missing script fails with ENOENT, reported as a remove error.
TEST_F(SystemVTest, UninstallWithoutScriptReportsTheRemoveError) {
  EXPECT_EQ(Manager(def_)->Uninstall().message(), "remove " + Real(kScript) + ": no such file or directory");
}

// Rejected names include a path escape, a blank, an empty name and a leading dash; the manager is
// never built.
TEST_F(SystemVTest, UnsafeNameIsRefusedAtCreation) {
  for (const char* name : {"../../tmp/x", "a b", "", "-x"}) {
    def_.name = name;
    auto m = NewSystemVManager(handler_, "unix-systemv", def_, Machine{root_.path()});
    ASSERT_FALSE(m.ok()) << name;
    EXPECT_TRUE(m.error().message().starts_with("invalid service name ")) << m.error().message();
  }
}

// A nonzero exit yields Unknown with the runner's error even when the output says Running. On exit
// 0 the prefix must match exactly and with the right case, or Status reports the not-installed
// error.
TEST_F(SystemVTest, StatusMapsTheToolsAnswer) {
  struct Case {
    std::string output;
    int code;
    ServiceStatus status;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"Running\n", 0, ServiceStatus::Running, ""},
      {"Running since noon\n", 0, ServiceStatus::Running, ""},
      {"Stopped\n", 0, ServiceStatus::Stopped, ""},
      {"Stopped\n", 1, ServiceStatus::Unknown, "exit status 1"},
      {"Running\n", 3, ServiceStatus::Unknown, "exit status 3"},
      {"running\n", 0, ServiceStatus::Unknown, "the service is not installed"},
      {"Runnin", 0, ServiceStatus::Unknown, "the service is not installed"},
      {" Running\n", 0, ServiceStatus::Unknown, "the service is not installed"},
      {"", 0, ServiceStatus::Unknown, "the service is not installed"},
  };
  auto m = Manager(def_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " / " + std::to_string(c.code));
    tools_.Add("service", c.output, c.code);
    const auto [status, err] = m->Status();
    EXPECT_EQ(status, c.status);
    // Text prints "<nil>" when there is no error, as these expectations show.
    EXPECT_EQ(err.Text(), c.error.empty() ? "<nil>" : c.error);
  }
  // One call per case, each with the same words.
  EXPECT_EQ(tools_.Calls(), std::vector<std::string>(std::size(cases), "service quorvel001 status"));
}

// No fake service tool is added, so the runner finds none, and Status passes its error through
// with Unknown.
TEST_F(SystemVTest, StatusWithoutServiceToolIsUnknownWithTheRunnersError) {
  const auto [status, err] = Manager(def_)->Status();
  EXPECT_EQ(status, ServiceStatus::Unknown);
  EXPECT_EQ(err.message(), R"("service" failed: exec: "service": executable file not found in $PATH)");
}

TEST_F(SystemVTest, StartAndStopRunTheServiceTool) {
  struct Case {
    const char* word;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {"start", 0, "<nil>"}, {"start", 1, "exit status 1"}, {"stop", 0, "<nil>"}, {"stop", 7, "exit status 7"},
  };
  auto m = Manager(def_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.code));
    tools_.Add("service", "ignored output", c.code);
    // The count must grow by exactly one, so each call runs the tool once with the word as the
    // second argument.
    const std::size_t before = tools_.Calls().size();
    const Error err = std::string(c.word) == "start" ? m->Start() : m->Stop();
    EXPECT_EQ(err.Text(), c.error);
    const std::vector<std::string> calls = tools_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), std::string("service quorvel001 ") + c.word);
  }
}

TEST_F(SystemVTest, RestartStopsPausesThenStarts) {
  tools_.Add("service");
  std::vector<std::string> pauses;
  // The call count is recorded when the pause runs, so "after 1 call(s)" places it between stop
  // and start.
  auto record = [&](std::chrono::milliseconds d) {
    pauses.push_back(std::to_string(d.count()) + " ms after " + std::to_string(tools_.Calls().size()) + " call(s)");
  };
  auto m = NewSystemVManagerWithPause(handler_, "unix-systemv", def_, Machine{root_.path()}, record);
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE(m.value()->Restart());
  EXPECT_EQ(tools_.Calls(), (std::vector<std::string>{"service quorvel001 stop", "service quorvel001 start"}));
  EXPECT_EQ(pauses, std::vector<std::string>{"50 ms after 1 call(s)"});
}

// Stop succeeds and start exits 4. No pause function was given, so the default sleep_for runs, and
// steady_clock shows at least 50 ms passed.
TEST_F(SystemVTest, RestartReturnsTheErrorOfStart) {
  tools_.AddScript("service", R"(if [ "$2" = start ]; then exit 4; fi)");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Manager(def_)->Restart().message(), "exit status 4");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50)) << "the real pause";
  EXPECT_EQ(tools_.Calls(), (std::vector<std::string>{"service quorvel001 stop", "service quorvel001 start"}));
}

// A failed stop returns before the pause, so neither the pause nor start happens.
TEST_F(SystemVTest, RestartDoesNotStartWhenStopFails) {
  tools_.AddScript("service", R"(if [ "$2" = stop ]; then exit 1; fi)");
  bool paused = false;
  auto m = NewSystemVManagerWithPause(handler_, "unix-systemv", def_, Machine{root_.path()},
                             [&](std::chrono::milliseconds) { paused = true; });
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value()->Restart().message(), "exit status 1");
  EXPECT_EQ(tools_.Calls(), std::vector<std::string>{"service quorvel001 stop"});
  EXPECT_FALSE(paused);
}

// ---------------------------------------------------------------------------
// The installed script run for real against a small long-running program.

// Orphans of the script are adopted by the test process (init here may not
// reap them), and each started program is reaped as soon as it ends so that a
// stopped one does not linger as a zombie that /proc still shows.
class Reaper {
 public:
  // thread_ is declared last, so the thread starts only after pid_, mu_ and reaped_ have been
  // initialized.
  explicit Reaper(pid_t pid) : pid_(pid), thread_([this] { Wait(); }) {}
  // A program still running is killed so the waiting thread wakes up and the join can finish.
  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      if (!reaped_) ::kill(pid_, SIGKILL);
    }
    thread_.join();
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // True once the program has ended and been collected; after a stop this shows the program really
  // exited.
  bool Reaped() {
    std::lock_guard lock(mu_);
    return reaped_;
  }

 private:
  void Wait() {
    siginfo_t info{};
    // Wait without reaping first: until the flag is set under the lock the
    // pid cannot be reused, so the destructor's kill cannot hit a stranger.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // Holding the lock across the reap means the destructor's kill either reaches the process
    // before it is reaped or sees reaped_ set.
    std::lock_guard lock(mu_);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  std::thread thread_;
};

// Exit code, standard output and standard error of one script run, kept apart.
struct ScriptRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the installed script for real. The app is a shell program that logs a start line and an
// error line and then execs sleep; its behaviour comes from TEST_MODE.
class LiveScriptTest : public ::testing::Test {
 protected:
  // trap '' TERM leaves SIGTERM ignored, and an ignored signal stays ignored across exec, so the
  // sleep ignores kill as well. Because of exec, the pid the script records is the pid of the
  // sleep.
  void SetUp() override {
    // The script backgrounds the app and then exits. The orphaned app is reparented to the test
    // process, which lets Reaper wait for it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const char* dir : {"/root/etc/init.d", "/work", "/log", "/run", "/sysconfig", "/bin", "/rc2.d"}) {
      MakeDirs(tmp_.Sub(dir));
    }
    // Ignoring SIGTERM is set before the ready line, so a test that waits for
    // that line knows the signal will be ignored.
    WriteFile(tmp_.Sub("/bin/app"),
              "#!/bin/sh\n"
              "case $TEST_MODE in\n"
              "  ignore-term) trap '' TERM ;;\n"
              "  exit) exit 0 ;;\n"
              "esac\n"
              "echo \"started $SERVICE_NAME $* in $(pwd) mode=$TEST_MODE\"\n"
              "echo \"error output\" >&2\n"
              "exec /bin/sleep 60\n",
              0755);
  }

  // Installs through the manager, then copies the script with its pid file
  // and sysconfig file moved into the temporary directory.
  void Install(const std::string& mode, const std::string& pidDir = "/run") {
    // The script sources this file before start, so the exported TEST_MODE reaches the app.
    WriteFile(tmp_.Sub("/sysconfig/quorvel001"), "TEST_MODE=" + mode + "\nexport TEST_MODE\n");
    ServiceDefinition d = ProgramDefinition();
    d.executable = tmp_.Sub("/bin/app");
    d.workingDirectory = tmp_.Sub("/work");
    d.option.Set("LogDirectory", tmp_.Sub("/log"));
    // The machine root is /root, so Install writes under tmp_/root/etc/init.d.
    auto m = NewSystemVManager(handler_, "unix-systemv", d, Machine{tmp_.Sub("/root")});
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE(m.value()->Install());

    // Both edited fragments must exist; Replace asserts that they are present.
    std::string text = ReadFile(tmp_.Sub("/root/etc/init.d/quorvel001"));
    Replace(text, "pid_file=\"/var/run/$name.pid\"", "pid_file=\"" + tmp_.Sub(pidDir) + "/$name.pid\"");
    Replace(text, "\"/etc/sysconfig/$name\" ]; then . \"/etc/sysconfig/$name\"",
            "\"" + tmp_.Sub("/sysconfig") + "/$name\" ]; then . \"" + tmp_.Sub("/sysconfig") + "/$name\"");
    // The copy keeps the name quorvel001, so $name, the pid file and the log names stay the same.
    script_ = tmp_.Sub("/init.d/quorvel001");
    WriteFile(script_, text, 0755);
  }

  static void Replace(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }

  // $0 is the script and $1 the stderr file; after shift, "$@" holds only the words. Stderr goes
  // to its own file so tests can require it to be empty.
  ScriptRun Run(std::vector<std::string> words, const std::string& script = "") {
    const std::string errFile = tmp_.Sub("/stderr");
    std::vector<std::string> args = {"-c", "err=$1; shift; exec \"$0\" \"$@\" 2>\"$err\"",
                                     script.empty() ? script_ : script, errFile};
    args.insert(args.end(), words.begin(), words.end());
    const CommandResult r = RunExternalCommand("/bin/sh", true, args);
    // Scripts are expected to exit nonzero here, so only the exit code is checked, not r.error.
    EXPECT_GE(r.exitCode, 0) << r.error.message();
    return {r.exitCode, r.output, ReadFile(errFile)};
  }

  // stol stops at the trailing newline the script writes after $!.
  pid_t Pid() { return static_cast<pid_t>(std::stol(ReadFile(tmp_.Sub("/run/quorvel001.pid")))); }

  // Waits until the service has written `lines` start lines.
  std::string WaitForLog(int lines) { return WaitForLines("/log/quorvel001.log", lines); }
  // The error line follows the start line, so it needs its own wait.
  std::string WaitForErrors(int lines) { return WaitForLines("/log/quorvel001.err", lines); }

  std::string WaitForLines(const std::string& file, int lines) {
    const std::string path = tmp_.Sub(file);
    // Polls for up to 500 tries of 10 ms each, about five seconds, counting newlines.
    for (int i = 0; i < 500; ++i) {
      const std::string log = ReadFile(path);
      if (std::count(log.begin(), log.end(), '\n') >= lines) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the service wrote fewer than " << lines << " lines to " << file;
    return ReadFile(path);
  }

  // Signal 0 only tests whether the process exists; once Reaper has collected it, the pid is gone.
  static bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  TempDir tmp_;
  NullHandler handler_;
  std::string script_;
};

TEST_F(LiveScriptTest, StartStatusRestartStopAndUsage) {
  Install("normal");
  const std::string started = "started quorvel001 run in " + tmp_.Sub("/work") + " mode=normal\n";
  // The script prints two dots, then one more per loop pass while the program still runs, at most
  // ten.
  const std::regex stopped(R"(Stopping quorvel001\.\.\.{0,10}\nStopped\n)");

  // Before any start there is no pid file, so status says Stopped and exits 1, and stop says Not
  // running and exits 0.
  ScriptRun r = Run({"status"});
  EXPECT_EQ(r.out, "Stopped\n");
  EXPECT_EQ(r.code, 1);
  r = Run({"stop"});
  EXPECT_EQ(r.out, "Not running\n");
  EXPECT_EQ(r.code, 0);

  r = Run({"start"});
  EXPECT_EQ(r.out, "Starting quorvel001\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const pid_t first = Pid();
  // Without the reaper the stopped program would remain a zombie with a /proc entry, and stop
  // would wait out its ten tries.
  Reaper firstReaper(first);
  EXPECT_EQ(WaitForLog(1), started);
  EXPECT_EQ(WaitForErrors(1), "error output\n");

  r = Run({"start"});
  EXPECT_EQ(r.out, "Already started\n");
  EXPECT_EQ(r.code, 0);
  r = Run({"status"});
  EXPECT_EQ(r.out, "Running\n");
  EXPECT_EQ(r.code, 0);

  // Through a run-level link the script still knows its own name.
  const std::string link = tmp_.Sub("/rc2.d/S50quorvel001");
  // The script computes its name through readlink -f "$0", so a run through the link still finds
  // quorvel001.
  fs::create_symlink(script_, link);
  r = Run({"status"}, link);
  EXPECT_EQ(r.out, "Running\n");
  EXPECT_EQ(r.code, 0);

  r = Run({"restart"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(Stopping quorvel001\.\.\.{0,10}\nStopped\nStarting quorvel001\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
  // The restart's stop ended only after is_running failed, which required the first program to be
  // reaped.
  EXPECT_TRUE(firstReaper.Reaped());
  const pid_t second = Pid();
  EXPECT_NE(second, first);
  Reaper secondReaper(second);
  // The redirections append, so the second start adds to the first one's logs.
  EXPECT_EQ(WaitForLog(2), started + started) << "logs are appended";
  EXPECT_EQ(WaitForErrors(2), "error output\nerror output\n");

  r = Run({"stop"});
  EXPECT_TRUE(std::regex_match(r.out, stopped)) << r.out;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(secondReaper.Reaped());
  // A successful stop removes the pid file.
  EXPECT_FALSE(Exists(tmp_.Sub("/run/quorvel001.pid")));
  r = Run({"status"});
  EXPECT_EQ(r.out, "Stopped\n");
  EXPECT_EQ(r.code, 1);

  // The match is case-sensitive, so "Start" is unknown; with no word at all, "$1" is empty. The
  // usage line prints $0 as invoked.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"bogus"}, std::vector<std::string>{"Start"}, std::vector<std::string>{}}) {
    r = Run(words);
    EXPECT_EQ(r.out, "Usage: " + script_ + " {start|stop|restart|status}\n");
    EXPECT_EQ(r.code, 1);
  }
  r = Run({"bogus"}, link);
  EXPECT_EQ(r.out, "Usage: " + link + " {start|stop|restart|status}\n");
}

TEST_F(LiveScriptTest, StopGivesUpAfterTenSecondsOnAProgramThatIgnoresTerm) {
  Install("ignore-term");
  ASSERT_EQ(Run({"start"}).out, "Starting quorvel001\n");
  const pid_t pid = Pid();
  Reaper reaper(pid);
  WaitForLog(1);

  const auto begin = std::chrono::steady_clock::now();
  const ScriptRun r = Run({"stop"});
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  // Two dots plus one per pass of ten passes gives twelve; the pid file and the process both
  // remain.
  EXPECT_EQ(r.out,
            "Stopping quorvel001............\n"
            "Not stopped; may still be shutting down or shutdown may have failed\n");
  EXPECT_EQ(r.code, 1);
  // Ten passes of one-second sleeps take at least nine seconds.
  EXPECT_GE(elapsed, std::chrono::seconds(9));
  EXPECT_TRUE(Alive(pid));
  EXPECT_TRUE(Exists(tmp_.Sub("/run/quorvel001.pid")));
  EXPECT_EQ(Run({"status"}).out, "Running\n");
}

TEST_F(LiveScriptTest, RestartDoesNotStartWhatItCouldNotStop) {
  // A fake sleep keeps the ten waits instant; the previous test pays for real ones.
  FakeTools tools;
  // The script calls sleep by name through PATH, while the app uses /bin/sleep, so only the
  // script's waits become instant.
  tools.AddScript("sleep", "exit 0");
  Install("ignore-term");
  ASSERT_EQ(Run({"start"}).out, "Starting quorvel001\n");
  const pid_t pid = Pid();
  Reaper reaper(pid);
  WaitForLog(1);

  // The inner stop fails; restart then checks is_running itself and refuses to start.
  const ScriptRun r = Run({"restart"});
  EXPECT_EQ(r.out,
            "Stopping quorvel001............\n"
            "Not stopped; may still be shutting down or shutdown may have failed\n"
            "Unable to stop, will not attempt to start\n");
  EXPECT_EQ(r.code, 1);
  // One pause while starting, then the ten waits of the failed stop.
  EXPECT_EQ(tools.Calls(), std::vector<std::string>(11, "sleep 1"));
  // The same program still runs and the pid file was not replaced.
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(Pid(), pid);
  EXPECT_EQ(WaitForLog(1), "started quorvel001 run in " + tmp_.Sub("/work") + " mode=ignore-term\n");
}

TEST_F(LiveScriptTest, StartThatCannotRecordThePidFailsAndRestartReportsIt) {
  // The pid directory does not exist, so "echo $! > $pid_file" fails, and the exit mode makes the
  // app end at once.
  Install("exit", "/missing");
  const std::string failure = "Unable to start, see " + tmp_.Sub("/log") + "/quorvel001.log and " +
                              tmp_.Sub("/log") + "/quorvel001.err\n";
  ScriptRun r = Run({"start"});
  EXPECT_EQ(r.out, "Starting quorvel001\n" + failure);
  EXPECT_EQ(r.code, 1);
  // The failed redirection is reported by the shell on stderr.
  EXPECT_NE(r.err, "") << "the shell explains why the pid file could not be written";

  // With no pid file, stop reports Not running, then the start fails and "|| exit 1" passes the
  // failure on.
  r = Run({"restart"});
  EXPECT_EQ(r.out, "Not running\nStarting quorvel001\n" + failure);
  EXPECT_EQ(r.code, 1);
}

TEST_F(LiveScriptTest, StartRefusesToRunOutsideAMissingWorkingDirectory) {
  Install("normal");
  // "cd ... || exit 1" runs before the launch line, so the script exits before any redirection or
  // pid write.
  fs::remove(tmp_.Sub("/work"));
  const ScriptRun r = Run({"start"});
  EXPECT_EQ(r.out, "Starting quorvel001\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err, "");
  EXPECT_FALSE(Exists(tmp_.Sub("/run/quorvel001.pid")));
  EXPECT_FALSE(Exists(tmp_.Sub("/log/quorvel001.log"))) << "the program never ran";
}

TEST_F(LiveScriptTest, EmptyOrForeignPidFileDoesNotCountAsRunning) {
  Install("normal");
  // An empty pid or one with non-digits is rejected by the case pattern; otherwise "self" would
  // make /proc/self/stat readable and "1/task/1" would name a real file under /proc.
  for (const char* content : {"", "\n", "self\n", "1/task/1\n"}) {
    WriteFile(tmp_.Sub("/run/quorvel001.pid"), content);
    const ScriptRun r = Run({"status"});
    EXPECT_EQ(r.out, "Stopped\n") << Quote(content);
    EXPECT_EQ(r.code, 1);
  }
}

}  // namespace
}  // namespace ostrel::servicemgr
