/*
 * Tests the OpenRC manager against a temporary machine root and fake rc-update and rc-service
 * tools. Install is checked for its generated script against golden files and for the file mode
 * under different umasks. It is also checked for refusing values the script would interpret, and
 * for what remains when registration fails. Uninstall, Start, Stop, Restart and Status are checked
 * through the recorded tool calls and the exit codes the fakes return. The generated script is
 * also parsed and sourced by /bin/sh to confirm it assigns what openrc-run reads.
 */
#include "servicemgr/openrc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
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
using ostrel::testing::ModeOf;
using ostrel::testing::NullHandler;
using ostrel::testing::ProgramDefinition;
using ostrel::testing::ReadFile;
using ostrel::testing::ScopedUmask;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;
using Calls = std::vector<std::string>;

// Each test gets a fresh root with /etc/init.d created, fake tools, and the default program
// definition. Manager builds a new manager from the current def on every call, so edits to def
// made before a call take effect.
class OpenRCTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirs(root.Sub("/etc/init.d")); }

  std::unique_ptr<ServiceManager> Manager() {
    auto m = NewOpenRCManager(handler, "linux-openrc", def, Machine{root.path()});
    EXPECT_TRUE(m.ok()) << m.error().message();
    return std::move(m).value();
  }
  std::string ScriptPath() const { return root.Sub("/etc/init.d/" + def.name); }
  std::string Script() const { return ReadFile(ScriptPath()); }

  TempDir root;
  FakeTools tools;
  NullHandler handler;
  ServiceDefinition def = ProgramDefinition();
};

// Each case uses its own root and FakeTools, so the call list holds only that install's rc-update
// call. The 077 umask case must still give mode 0755, which shows the mode is set explicitly after
// creation.
TEST_F(OpenRCTest, InstallWritesTheScriptExecutableAndRegistersIt) {
  struct Case {
    const char* golden;
    mode_t umask;
    std::function<void(ServiceDefinition&)> change;
  };
  const Case cases[] = {
      {"openrc_default", 022, [](ServiceDefinition&) {}},
      {"openrc_default", 077, [](ServiceDefinition&) {}},
      {"openrc_dependencies", 022,
       [](ServiceDefinition& d) {
         // The working directory is not carried, blanks and all.
         d.workingDirectory = "/opt/my app";
         // Dependencies are written as openrc-run statements, so blanks inside them pass, and each
         // one becomes its own line inside depend().
         d.dependencies = {"need net", "after firewall"};
       }},
      {"openrc_bare", 022,
       [](ServiceDefinition& d) {
         d.displayName = "Bare";
         d.description = "No arguments, no variables";
         d.arguments.clear();
         d.envVars.clear();
         // A LogDirectory option replaces the /var/log default in the supervise_daemon_args paths.
         d.option.Set("LogDirectory", std::string("/srv/logs"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.golden) + " umask " + std::to_string(c.umask));
    TempDir freshRoot;
    MakeDirs(freshRoot.Sub("/etc/init.d"));
    FakeTools fresh;
    fresh.Add("rc-update");
    ServiceDefinition d = ProgramDefinition();
    c.change(d);
    // Applied after the directories and fake tools are made, so only the script creation runs
    // under this mask.
    ScopedUmask mask(c.umask);
    auto m = NewOpenRCManager(handler, "linux-openrc", d, Machine{freshRoot.path()});
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.value()->Install(), Error());
    const std::string path = freshRoot.Sub("/etc/init.d/quorvel001");
    EXPECT_EQ(ReadFile(path), Golden(c.golden));
    EXPECT_EQ(ModeOf(path), 0755u);
    EXPECT_EQ(fresh.Calls(), Calls{"rc-update add quorvel001"});
  }
}

// Names are written in byte order, which puts uppercase before lowercase, so the order is A_1, B,
// SERVICE_NAME and then b. The blank lines around the exports belong to the rendered layout.
TEST_F(OpenRCTest, EnvironmentIsWrittenInByteOrderOfTheNames) {
  tools.Add("rc-update");
  def.envVars = {{"b", "2"}, {"B", "1"}, {"A_1", "x"}, {"SERVICE_NAME", "quorvel001"}};
  ASSERT_EQ(Manager()->Install(), Error());
  const std::string expected =
      "\nexport A_1=x\nexport B=1\nexport SERVICE_NAME=quorvel001\nexport b=2\n\n";
  EXPECT_TRUE(Script().ends_with(expected)) << Script();
}

// With the executable cleared, the command line must name the running test binary, escaped the
// same way the renderer escapes blanks.
TEST_F(OpenRCTest, InstallWritesTheRunningExecutableByDefault) {
  tools.Add("rc-update");
  def.executable.clear();
  auto self = ReadSelfExe();
  ASSERT_TRUE(self.ok());
  ASSERT_EQ(Manager()->Install(), Error());
  EXPECT_NE(Script().find("\ncommand=" + EscapeSpaces(self.value()) + "\n"), std::string::npos) << Script();
}

// A failing rc-update still leaves the written, executable script in place. A second Install is
// then refused as already existing and runs no second rc-update.
TEST_F(OpenRCTest, FailedRegistrationLeavesTheExecutableScript) {
  tools.Add("rc-update", "", 1);
  EXPECT_EQ(Manager()->Install(), Error("exit status 1"));
  EXPECT_EQ(Script(), Golden("openrc_default"));
  EXPECT_EQ(ModeOf(ScriptPath()), 0755u);
  EXPECT_EQ(Manager()->Install(), Error("Init already exists: " + ScriptPath()));
  EXPECT_EQ(tools.Calls(), Calls{"rc-update add quorvel001"});
}

// A script that already exists keeps its content and its 0700 mode, and no tool runs.
TEST_F(OpenRCTest, SecondInstallIsRefusedWithoutRunningAnything) {
  tools.Add("rc-update");
  WriteFile(ScriptPath(), "#!/bin/sh\n", 0700);
  EXPECT_EQ(Manager()->Install(), Error("Init already exists: " + ScriptPath()));
  EXPECT_EQ(Script(), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(ScriptPath()), 0700u);

  ASSERT_EQ(::unlink(ScriptPath().c_str()), 0);
  // A dangling symlink also counts as present. Install must not create the link's target.
  ASSERT_EQ(::symlink(root.Sub("/nowhere").c_str(), ScriptPath().c_str()), 0);
  EXPECT_EQ(Manager()->Install(), Error("Init already exists: " + ScriptPath()));
  EXPECT_FALSE(Exists(root.Sub("/nowhere")));
  EXPECT_EQ(tools.Calls(), Calls{});
}

// Both Install and Uninstall refuse before touching any file: no script appears, and an existing
// one survives.
TEST_F(OpenRCTest, UserServicesAreRefused) {
  tools.Add("rc-update");
  def.option.Set("UserService", true);
  const Error refusal("user services are not supported on OpenRC");
  EXPECT_EQ(Manager()->Install(), refusal);
  EXPECT_FALSE(Exists(ScriptPath()));
  WriteFile(ScriptPath(), "x");
  EXPECT_EQ(Manager()->Uninstall(), refusal);
  EXPECT_TRUE(Exists(ScriptPath()));
  EXPECT_EQ(tools.Calls(), Calls{});
}

// Each case must fail with a message naming the value and its first offending character, and no
// script may exist afterwards. This shows the checks run before the file is created.
TEST_F(OpenRCTest, ValuesTheScriptWouldInterpretAreRefusedBeforeAnythingIsCreated) {
  struct Case {
    std::function<void(ServiceDefinition&)> change;
    const char* subject;
    const char* character;
  };
  // Each helper returns a change that sets one field. Arguments keep "run" first, which passes, so
  // the value under test is the one rejected.
  auto exe = [](std::string v) { return [v](ServiceDefinition& d) { d.executable = v; }; };
  auto arg = [](std::string v) { return [v](ServiceDefinition& d) { d.arguments = {"run", v}; }; };
  auto env = [](std::string v) { return [v](ServiceDefinition& d) { d.envVars["SERVICE_NAME"] = v; }; };
  // Only the first offending character is reported. "$(reboot)" fails at '$', not '(', and
  // "/opt/a:~/prog" fails at '~' because ':' is allowed in a command path. The R"x(...)x"
  // delimiters are needed where the text itself contains ')"'.
  const Case cases[] = {
      {exe("/opt/a\nb/prog"), R"(executable path "/opt/a\nb/prog")", R"("\n")"},
      {exe("/opt/a\tb/prog"), R"(executable path "/opt/a\tb/prog")", R"("\t")"},
      {exe("/opt/a\x7f" "b/prog"), R"(executable path "/opt/a\x7fb/prog")", R"("\x7f")"},
      {exe("/opt/a\"b/prog"), R"(executable path "/opt/a\"b/prog")", R"("\"")"},
      {exe("/opt/$HOME/prog"), R"(executable path "/opt/$HOME/prog")", R"("$")"},
      {exe("/opt/a`id`/prog"), R"(executable path "/opt/a`id`/prog")", R"("`")"},
      {exe("/opt/a\\b/prog"), R"(executable path "/opt/a\\b/prog")", R"("\\")"},
      {exe("/opt/a'b/prog"), R"(executable path "/opt/a'b/prog")", R"("'")"},
      {exe("/opt/a;b/prog"), R"(executable path "/opt/a;b/prog")", R"(";")"},
      {exe("/opt/a&b/prog"), R"(executable path "/opt/a&b/prog")", R"("&")"},
      {exe("/opt/a|b/prog"), R"(executable path "/opt/a|b/prog")", R"("|")"},
      {exe("/opt/a<b/prog"), R"(executable path "/opt/a<b/prog")", R"("<")"},
      {exe("/opt/a>b/prog"), R"(executable path "/opt/a>b/prog")", R"(">")"},
      {exe("/opt/a(b/prog"), R"(executable path "/opt/a(b/prog")", R"("(")"},
      {exe("/opt/a)b/prog"), R"x(executable path "/opt/a)b/prog")x", R"x(")")x"},
      {exe("/opt/a*/prog"), R"(executable path "/opt/a*/prog")", R"("*")"},
      {exe("/opt/a?/prog"), R"(executable path "/opt/a?/prog")", R"("?")"},
      {exe("/opt/a[b]/prog"), R"(executable path "/opt/a[b]/prog")", R"("[")"},
      {exe("/opt/a:~/prog"), R"(executable path "/opt/a:~/prog")", R"("~")"},
      {exe("/opt/my app/prog"), R"(executable path "/opt/my app/prog")", R"(" ")"},
      {arg("two words"), R"(argument "two words")", R"(" ")"},
      {arg("$(reboot)"), R"x(argument "$(reboot)")x", R"("$")"},
      {arg("a\"b"), R"(argument "a\"b")", R"("\"")"},
      {arg("*"), R"(argument "*")", R"("*")"},
      {env("a b"), R"(value of environment variable SERVICE_NAME "a b")", R"(" ")"},
      {env("x;reboot"), R"(value of environment variable SERVICE_NAME "x;reboot")", R"(";")"},
      {env("~root"), R"(value of environment variable SERVICE_NAME "~root")", R"("~")"},
      {[](ServiceDefinition& d) { d.option.Set("LogDirectory", std::string("/var/log/my logs")); },
       R"(log directory "/var/log/my logs")", R"(" ")"},
      {[](ServiceDefinition& d) { d.displayName = "say \"hi\""; }, R"(display name "say \"hi\"")", R"("\"")"},
      {[](ServiceDefinition& d) { d.description = "costs $5"; }, R"(description "costs $5")", R"("$")"},
      {[](ServiceDefinition& d) { d.dependencies = {"need net\n}\nreboot"}; },
       R"(dependency "need net\n}\nreboot")", R"("\n")"},
  };
  // rc-update is on PATH so any call would be recorded; the final empty call list shows no case
  // reached registration.
  tools.Add("rc-update");
  const std::string tail = " cannot be written safely into the OpenRC script: ";
  for (const Case& c : cases) {
    // def is reset on every case, so only one field differs from the default.
    def = ProgramDefinition();
    c.change(def);
    const std::string message = std::string(c.subject) + tail + c.character + " would be interpreted";
    SCOPED_TRACE(message);
    EXPECT_EQ(Manager()->Install(), Error(message));
    EXPECT_FALSE(Exists(ScriptPath()));
  }
  // These refusals do not follow the per-character message: an empty argument, a name with a dash,
  // and a name starting with a digit.
  struct Other {
    std::function<void(ServiceDefinition&)> change;
    const char* message;
  };
  const Other others[] = {
      {arg(""), R"(argument "" cannot be written safely into the OpenRC script: it would vanish)"},
      {[](ServiceDefinition& d) { d.envVars["A-B"] = "x"; }, R"(environment variable name "A-B" is not a shell name)"},
      {[](ServiceDefinition& d) { d.envVars["1A"] = "x"; }, R"(environment variable name "1A" is not a shell name)"},
  };
  for (const Other& c : others) {
    def = ProgramDefinition();
    c.change(def);
    EXPECT_EQ(Manager()->Install(), Error(c.message));
    EXPECT_FALSE(Exists(ScriptPath()));
  }
  EXPECT_EQ(tools.Calls(), Calls{});
}

// Removal comes first, so when the script is already gone the unlink error is returned and
// rc-update never runs. When rc-update fails, the script has still been removed.
TEST_F(OpenRCTest, UninstallDeletesThenUnregisters) {
  struct Case {
    const char* label;
    bool present;
    int code;
    Calls calls;
    std::string error;
  };
  const Case cases[] = {
      {"present", true, 0, {"rc-update delete quorvel001"}, ""},
      {"rc-update fails", true, 1, {"rc-update delete quorvel001"}, "exit status 1"},
      {"already gone", false, 0, {}, "remove " + ScriptPath() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTools fresh;
    // A fresh FakeTools per case supplies rc-update with this case's exit code and starts an empty
    // call list.
    fresh.Add("rc-update", "", c.code);
    if (c.present) WriteFile(ScriptPath(), "x", 0755);
    EXPECT_EQ(Manager()->Uninstall(), c.error.empty() ? Error() : Error(c.error));
    EXPECT_FALSE(Exists(ScriptPath()));
    EXPECT_EQ(fresh.Calls(), c.calls);
  }
}

// Start and Stop pass a non-zero status through as "exit status N". The last check shows that a
// missing rc-service gives the not-found error instead.
TEST_F(OpenRCTest, StartAndStopRunRcService) {
  struct Case {
    Error (ServiceManager::*op)();
    int code;
    const char* call;
    Error error;
  };
  const Case cases[] = {
      {&ServiceManager::Start, 0, "rc-service quorvel001 start", Error()},
      {&ServiceManager::Start, 1, "rc-service quorvel001 start", Error("exit status 1")},
      {&ServiceManager::Stop, 0, "rc-service quorvel001 stop", Error()},
      {&ServiceManager::Stop, 4, "rc-service quorvel001 stop", Error("exit status 4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    FakeTools fresh;
    fresh.Add("rc-service", "", c.code);
    auto m = Manager();
    // The member pointer lets one loop exercise both Start and Stop.
    EXPECT_EQ(((*m).*c.op)(), c.error);
    EXPECT_EQ(fresh.Calls(), Calls{c.call});
  }
  EXPECT_EQ(Manager()->Start(),
            Error(R"("rc-service" failed: exec: "rc-service": executable file not found in $PATH)"));
}

// The fake writes one timestamp when stop ends and another when start begins, and the gap must be
// at least the 50 ms pause. Start's exit 5 becomes the result of Restart.
TEST_F(OpenRCTest, RestartStopsWaitsAndStarts) {
  TempDir work;
  // The pause lies between the end of stop and the beginning of start.
  tools.AddScript("rc-service", "if [ \"$2\" = stop ]; then date +%s.%N > '" + work.Sub("stop_end") +
                                    "'; exit 0; fi\ndate +%s.%N > '" + work.Sub("start_begin") + "'\nexit 5");
  EXPECT_EQ(Manager()->Restart(), Error("exit status 5"));
  EXPECT_EQ(tools.Calls(), (Calls{"rc-service quorvel001 stop", "rc-service quorvel001 start"}));
  const double stopEnd = std::stod(ReadFile(work.Sub("stop_end")));
  const double startBegin = std::stod(ReadFile(work.Sub("start_begin")));
  EXPECT_GE(startBegin - stopEnd, 0.05) << "seconds between stop and start";
}

// A stop failing with exit 1 ends Restart at once, and start is never run.
TEST_F(OpenRCTest, RestartDoesNotStartAfterAFailedStop) {
  tools.Add("rc-service", "", 1);
  EXPECT_EQ(Manager()->Restart(), Error("exit status 1"));
  EXPECT_EQ(tools.Calls(), Calls{"rc-service quorvel001 stop"});
}

// The exit status alone decides the status: 0 is running and 3 is stopped. 1 is unknown with the
// exit error, and 2 is unknown with the not-installed error. Any other status, or a signal, gives
// "unknown error: " followed by the output, " - " and the message. For exit 32 that is " * status:
// inactive\n" joined with "exit status 32".
TEST_F(OpenRCTest, StatusComesFromTheExitStatus) {
  struct Case {
    const char* label;
    std::string script;
    ServiceStatus status;
    Error error;
  };
  auto tool = [](const std::string& out, int code) {
    return "printf '%s' '" + out + "'\nexit " + std::to_string(code);
  };
  const Case cases[] = {
      {"0", tool(" * status: started\n", 0), ServiceStatus::Running, Error()},
      {"1", tool(" * status: crashed\n", 1), ServiceStatus::Unknown, Error("exit status 1")},
      {"2", tool("", 2), ServiceStatus::Unknown, NotInstalledError()},
      {"3", tool(" * status: stopped\n", 3), ServiceStatus::Stopped, Error()},
      {"32", tool(" * status: inactive\n", 32), ServiceStatus::Unknown,
       Error("unknown error:  * status: inactive\n - exit status 32")},
      {"4", tool("", 4), ServiceStatus::Unknown, Error("unknown error:  - exit status 4")},
      {"signal", "printf 'half'; kill -9 $$", ServiceStatus::Unknown, Error("unknown error: half - signal: killed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTools fresh;
    fresh.AddScript("rc-service", c.script);
    const auto [status, error] = Manager()->Status();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(fresh.Calls(), Calls{"rc-service quorvel001 status"});
  }
  // No rc-service is found here, as the expected error shows. The exec failure leaves exitCode 0
  // with an error, which Status reports as unknown with that same error.
  const auto [status, error] = Manager()->Status();
  EXPECT_EQ(status, ServiceStatus::Unknown);
  EXPECT_EQ(error, Error(R"("rc-service" failed: exec: "rc-service": executable file not found in $PATH)"));
}

// sh -n parses the script without running it, so any syntax error in the rendered text fails here.
TEST_F(OpenRCTest, ScriptIsValidShell) {
  tools.Add("rc-update");
  def.dependencies = {"need net", "use logger"};
  ASSERT_EQ(Manager()->Install(), Error());
  const CommandResult r = RunExternalCommand("/bin/sh", false, {"-n", ScriptPath()});
  EXPECT_EQ(r.error, Error()) << Script();
}

// What openrc-run sees after reading the script: the second name= takes the
// executable's file name, and the environment reaches child processes.
TEST_F(OpenRCTest, ScriptAssignsWhatOpenRCReads) {
  // The executable has to exist, because the script's second name= line resolves it with readlink
  // -f and basename.
  tools.Add("rc-update");
  TempDir work;
  def.executable = work.Sub("bin/prog");
  WriteFile(def.executable, "#!/bin/sh\n", 0755);
  ASSERT_EQ(Manager()->Install(), Error());
  // Sources the script and prints each variable openrc-run reads, one per line. It then runs a
  // child shell to show SERVICE_NAME was exported. command_args keeps its trailing blank, giving
  // "run ".
  const CommandResult r = RunExternalCommand(
      "/bin/sh", true,
      {"-c",
       ". \"$1\"; printf '%s\\n' \"$command\" \"$command_args\" \"$name\" \"$description\" "
       "\"$supervisor\" \"$supervise_daemon_args\"; sh -c 'echo \"$SERVICE_NAME\"'",
       "sh", ScriptPath()});
  EXPECT_EQ(r.error, Error());
  EXPECT_EQ(r.output, def.executable + "\nrun \nprog\nquorvel001 service\nsupervise-daemon\n"
                                        "--stdout /var/log/prog.log --stderr /var/log/prog.err\nquorvel001\n");
}

// The OpenRC constructor rejects empty and non-plain names even when called directly, and keeps
// the platform string it was given.
TEST(OpenRCManagerTest, RefusesNamesThatAreNotPlain) {
  NullHandler handler;
  ServiceDefinition d = ProgramDefinition();
  auto ok = NewOpenRCManager(handler, "linux-openrc", d, Machine{});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()->Platform(), "linux-openrc");
  d.name = "";
  EXPECT_EQ(NewOpenRCManager(handler, "linux-openrc", d, Machine{}).error(),
            Error("Config.Name field is required."));
  d.name = "x;reboot";
  EXPECT_EQ(NewOpenRCManager(handler, "linux-openrc", d, Machine{}).error(),
            Error(R"(invalid service name "x;reboot")"));
}

}  // namespace
}  // namespace ostrel::servicemgr
