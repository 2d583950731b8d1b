/*
 * Tests the shared service code with two doubles: NullHandler counts Start and Stop calls, and
 * ScriptedManager records the last operation it ran and answers every operation with one preset
 * error. They check ApplyControl's dispatch and message wrapping, the display-text fallback, the
 * Run sequence, the kind checks in Options, the quoting helpers, the name rule, executable path
 * resolution and NewServiceManager. The NewServiceManager tests set the init-system selection
 * explicitly first and clear it again at the end.
 */
#include "servicemgr/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/path.hpp"
#include "servicemgr/initsystem.hpp"

namespace ostrel::servicemgr {
namespace {

class NullHandler : public ServiceHandler {
 public:
  Error Start(ServiceManager&) override {
    ++starts;
    return Error();
  }
  Error Stop(ServiceManager&) override {
    ++stops;
    return Error();
  }
  int starts = 0, stops = 0;
};

// Records which operation ran and answers with a chosen error.
class ScriptedManager : public ServiceManager {
 public:
  // The platform is fixed to "test" and the Machine is default-built.
  ScriptedManager(ServiceHandler& h, const ServiceDefinition& d, Error answer)
      : ServiceManager(h, "test", d, Machine{}), answer_(std::move(answer)) {}
  Error Install() override { return Did("install"); }
  Error Uninstall() override { return Did("uninstall"); }
  Error Start() override { return Did("start"); }
  Error Stop() override { return Did("stop"); }
  Error Restart() override { return Did("restart"); }
  std::pair<ServiceStatus, Error> Status() override { return {ServiceStatus::Unknown, Did("status")}; }
  std::string called;

 private:
  // Each call overwrites called, so only the most recent operation is visible.
  Error Did(const char* op) {
    called = op;
    return answer_;
  }
  Error answer_;
};

// The display name is the name plus " service", so String() gives e.g. "quorvel001 service".
ServiceDefinition Def(std::string name = "quorvel001") {
  ServiceDefinition d;
  d.name = name;
  d.displayName = name + " service";
  d.description = d.displayName;
  return d;
}

TEST(ApplyControl, DispatchesEveryWordAndWrapsFailures) {
  NullHandler h;
  const ServiceDefinition d = Def();
  for (const char* word : {"start", "stop", "restart", "install", "uninstall"}) {
    // Fresh managers for each word keep called from carrying over from the previous word.
    ScriptedManager ok(h, d, Error());
    EXPECT_FALSE(ApplyControl(ok, word));
    EXPECT_EQ(ok.called, word);
    ScriptedManager bad(h, d, Error("exit status 3"));
    Error err = ApplyControl(bad, word);
    EXPECT_EQ(err.message(), std::string("Failed to ") + word + " quorvel001 service: exit status 3");
  }
}

TEST(ApplyControl, UnknownWordsAreCaseSensitive) {
  NullHandler h;
  const ServiceDefinition d = Def();
  ScriptedManager m(h, d, Error());
  EXPECT_EQ(ApplyControl(m, "Start").message(), "Failed to Start quorvel001 service: Unknown action Start");
  EXPECT_EQ(ApplyControl(m, "status").message(), "Failed to status quorvel001 service: Unknown action status");
  // Neither call reached a manager operation, so called is still empty.
  EXPECT_EQ(m.called, "");
}

TEST(ServiceManager, DisplayTextFallsBackToName) {
  NullHandler h;
  ServiceDefinition d = Def();
  ScriptedManager withDisplay(h, d, Error());
  EXPECT_EQ(withDisplay.String(), "quorvel001 service");
  // The base class holds a reference to d, so this change is seen by both managers, not only by
  // the one built next.
  d.displayName.clear();
  ScriptedManager bare(h, d, Error());
  EXPECT_EQ(bare.String(), "quorvel001");
  EXPECT_EQ(bare.Platform(), "test");
}

TEST(ServiceManager, RunLoopCallsStartWaitStop) {
  NullHandler h;
  ServiceDefinition d = Def();
  int waited = 0;
  // A RunWait function replaces the signal wait, so Run returns without blocking; the lambda
  // counts its calls.
  d.option.Set("RunWait", std::function<void()>([&] { ++waited; }));
  ScriptedManager m(h, d, Error());
  EXPECT_FALSE(m.Run());
  EXPECT_EQ(h.starts, 1);
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(h.stops, 1);
}

TEST(Options, WrongKindCountsAsMissing) {
  Options o{{"LimitNOFILE", std::string("1048576")},
            {"UserService", std::int64_t{1}},
            {"LogOutput", true},
            {"Restart", std::string("on-failure")}};
  // LimitNOFILE holds a string, so Int reports the default until Set stores an int64 below.
  EXPECT_EQ(o.Int("LimitNOFILE", -1), -1);
  // An int64 1 under UserService is not a bool, so Bool yields the default false.
  EXPECT_FALSE(o.Bool("UserService", false));
  EXPECT_TRUE(o.Bool("LogOutput", false));
  EXPECT_EQ(o.String("Restart", "always"), "on-failure");
  EXPECT_EQ(o.String("LogDirectory", "/var/log"), "/var/log");
  EXPECT_FALSE(o.Func("Restart"));
  o.Set("LimitNOFILE", std::int64_t{1048576});
  EXPECT_EQ(o.Int("LimitNOFILE", -1), 1048576);
}

TEST(Quoting, ArgumentsAndSpaces) {
  EXPECT_EQ(QuoteArgument("run"), "\"run\"");
  EXPECT_EQ(QuoteArgument("a\"b"), "\"a\\\"b\"");
  // Only double quotes are escaped.
  EXPECT_EQ(QuoteArgument("$x \\y"), "\"$x \\y\"");
  EXPECT_EQ(EscapeSpaces("/opt/my app/prog"), "/opt/my\\x20app/prog");
  EXPECT_EQ(EscapeSpaces("/opt/app/prog"), "/opt/app/prog");
}

TEST(ServiceNames, OnlyPlainNamesPass) {
  for (const char* ok : {"quorvel001", "my-app.v2", "a_b", "A", "9"}) EXPECT_TRUE(IsSafeServiceName(ok)) << ok;
  // Each bad name fails either the length check, the leading letter-or-digit check or the allowed
  // character set.
  for (const char* bad : {"", "../x", "a b", "x;reboot", "a\nb", "-x", ".x", "a/b", "_x", "a$b", "a\"b"}) {
    EXPECT_FALSE(IsSafeServiceName(bad)) << bad;
  }
  EXPECT_TRUE(IsSafeServiceName(std::string(247, 'a')));
  EXPECT_FALSE(IsSafeServiceName(std::string(248, 'a')));
}

TEST(ServiceExecutablePath, ExplicitOrSelf) {
  ServiceDefinition d = Def();
  auto self = ServiceExecutablePath(d);
  ASSERT_TRUE(self.ok());
  // With no executable set, the result is the running program's own path.
  EXPECT_EQ(self.value(), ExecutablePath().path);
  d.executable = "/opt//app/./bin/../prog";
  EXPECT_EQ(ServiceExecutablePath(d).value(), "/opt/app/prog");
  d.executable = "bin/prog";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(ServiceExecutablePath(d).value(), JoinPath(cwd, "bin/prog"));
}

TEST(NewServiceManager, RefusesBeforeTouchingAnything) {
  NullHandler h;
  // With no init system selected, a valid name gets past the name checks and ends in "No service
  // system detected."
  SetSelectedInitSystem(nullptr, Machine{});
  EXPECT_EQ(NewServiceManager(h, Def("")).error().message(), "Config.Name field is required.");
  EXPECT_EQ(NewServiceManager(h, Def("../x")).error().message(), "invalid service name \"../x\"");
  // The newline appears as backslash-n in the quoted name of the message.
  EXPECT_EQ(NewServiceManager(h, Def("a\nb")).error().message(), "invalid service name \"a\\nb\"");
  EXPECT_EQ(NewServiceManager(h, Def()).error().message(), "No service system detected.");
}

TEST(NewServiceManager, UsesTheSelectedRow) {
  NullHandler h;
  // The detector always accepts, and the factory checks that it receives the selected Machine root
  // and this row's platform name.
  const InitSystem fake{"fake-init", [](const Machine&) { return true; },
                        [](ServiceHandler& handler, std::string_view platform, const ServiceDefinition& def,
                           const Machine& m) -> Result<std::unique_ptr<ServiceManager>> {
                          EXPECT_EQ(m.root, "/tmp/root");
                          auto mgr = std::make_unique<ScriptedManager>(handler, def, Error());
                          EXPECT_EQ(platform, "fake-init");
                          return std::unique_ptr<ServiceManager>(std::move(mgr));
                        }};
  SetSelectedInitSystem(&fake, Machine{"/tmp/root"});
  const ServiceDefinition d = Def();
  auto mgr = NewServiceManager(h, d);
  ASSERT_TRUE(mgr.ok()) << mgr.error().message();
  EXPECT_EQ(mgr.value()->String(), "quorvel001 service");
  // Clears the selection so no later test reaches this stack-local row.
  SetSelectedInitSystem(nullptr, Machine{});
}

}  // namespace
}  // namespace ostrel::servicemgr
