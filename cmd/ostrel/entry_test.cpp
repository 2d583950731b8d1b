/*
 * Tests controlAction end to end through NewAppDefinition and cmdline::Run. The ControlEnv points
 * at a fixture-owned executable record and a factory that counts creations, keeps the definition
 * it receives and hands back a FakeManager. Every FakeManager call appends its word to
 * Backend::calls and returns a preset error, so each case can check which operation ran and what
 * came back. The logger writes into CaptureLog with flags 0, so log text has no timestamp; each
 * case resets backend_ and the captured text before Invoke.
 */
#include "cmd/ostrel/entry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ostrel/server/server.hpp"
#include "logging/logger.hpp"

namespace ostrel::app {
namespace {

using servicemgr::ServiceStatus;

// Everything the fake backend saw and what it answers.
struct Backend {
  std::vector<std::string> calls;
  Error opError;
  ServiceStatus status = ServiceStatus::Unknown;
  Error statusError;
  std::optional<servicemgr::ServiceDefinition> definition;
  // Set by a dynamic_cast in the factory, to show the manager is given the server as its handler.
  bool handlerIsServer = false;
  int created = 0;
  Error createError;
};

class FakeManager : public servicemgr::ServiceManager {
 public:
  // The machine root "/nonexistent" is passed only to satisfy the base constructor; none of the
  // overridden operations use it.
  FakeManager(servicemgr::ServiceHandler& h, const servicemgr::ServiceDefinition& d, Backend& b)
      : ServiceManager(h, "fake", d, servicemgr::Machine{"/nonexistent"}), b_(b) {}
  Error Install() override { return Op("install"); }
  Error Uninstall() override { return Op("uninstall"); }
  Error Start() override { return Op("start"); }
  Error Stop() override { return Op("stop"); }
  Error Restart() override { return Op("restart"); }
  std::pair<ServiceStatus, Error> Status() override {
    b_.calls.push_back("status");
    return {b_.status, b_.statusError};
  }

 private:
  // The five operations share this, so all of them fail with the same opError when one is set.
  Error Op(const char* word) {
    b_.calls.push_back(word);
    return b_.opError;
  }
  Backend& b_;
};

class CaptureLog : public logging::Writer {
 public:
  // Appends under mu and reports the whole line as written with no error, so the logger never sees
  // a short write.
  std::pair<std::size_t, Error> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
    return {line.size(), Error()};
  }
  std::mutex mu;
  std::string text;
};

struct Outcome {
  Error result;
  std::string out;
  std::string log;  // without date and time
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CaptureLog>();
    logging::SetOutput(log_);
    logging::SetFlags(0);
    exe_.path = "/opt/app/ostrel";
  }
  void TearDown() override {
    logging::SetOutput(nullptr);
    logging::SetFlags(logging::kStdFlags);
  }

  // Prepends "ostrel" as argv[0] and routes both out and err into Outcome::out; exit is a no-op,
  // so Run returns its error to the test instead of ending the process.
  Outcome Invoke(std::vector<std::string> args) {
    ControlEnv env{
        .executable = &exe_,
        .newManager = [this](servicemgr::ServiceHandler& h, const servicemgr::ServiceDefinition& d)
            -> Result<std::unique_ptr<servicemgr::ServiceManager>> {
          ++backend_.created;
          backend_.definition = d;
          backend_.handlerIsServer = dynamic_cast<server::Server*>(&h) != nullptr;
          if (backend_.createError) return backend_.createError;
          return std::unique_ptr<servicemgr::ServiceManager>(std::make_unique<FakeManager>(h, d, backend_));
        },
    };
    Outcome o;
    cmdline::Io io{
        .out = [&](std::string_view s) { o.out += s; },
        .err = [&](std::string_view s) { o.out += s; },
        .exit = [](int) {},
    };
    args.insert(args.begin(), "ostrel");
    o.result = cmdline::Run(NewAppDefinition(env), args, io);
    // Snapshot of everything logged during this call; cases clear the text first so each outcome
    // holds only its own lines.
    o.log = log_->text;
    return o;
  }

  std::shared_ptr<CaptureLog> log_;
  ExecutablePathInfo exe_;
  Backend backend_;
};

// Words must match exactly: case, surrounding spaces and an empty value all fail. Trailing
// positional words after the option are ignored, but a positional word before --control stops
// option parsing, so control stays empty. In {"--control", "--name"} the second word becomes the
// control value.
TEST_F(ControlTest, ControlWords) {
  struct Case {
    std::vector<std::string> args;
    Error opError;
    std::vector<std::string> calls;
    std::string result;
  } cases[] = {
      {{"--control", "install"}, Error(), {"install"}, ""},
      {{"--control", "uninstall"}, Error(), {"uninstall"}, ""},
      {{"--control", "start"}, Error(), {"start"}, ""},
      {{"--control", "stop"}, Error(), {"stop"}, ""},
      {{"--control", "restart"}, Error(), {"restart"}, ""},
      {{"--control", "install", "more", "words"}, Error(), {"install"}, ""},
      {{"--control=start", "nosuch"}, Error(), {"start"}, ""},
      {{"--control", "install"}, Error("boom"), {"install"}, "Failed to install quorvel001 service: boom"},
      {{"--control", "stop", "--name", "web"}, Error("exit status 3"), {"stop"},
       "Failed to stop web service: exit status 3"},
      {{}, Error(), {}, "invalid control command"},
      {{"--control", ""}, Error(), {}, "invalid control command"},
      {{"--control", "Start"}, Error(), {}, "invalid control command"},
      {{"--control", " start"}, Error(), {}, "invalid control command"},
      {{"--control", "start "}, Error(), {}, "invalid control command"},
      {{"--control", "--name"}, Error(), {}, "invalid control command"},
      {{"start"}, Error(), {}, "invalid control command"},
      {{"nosuch", "--control", "start"}, Error(), {}, "invalid control command"},
  };
  for (const Case& c : cases) {
    backend_ = Backend{};
    backend_.opError = c.opError;
    log_->text.clear();
    const Outcome o = Invoke(c.args);
    std::string label;
    for (const auto& a : c.args) label += " [" + a + "]";
    // The manager is created once even when the word is invalid, because creation precedes the
    // word check.
    EXPECT_EQ(backend_.created, 1) << label;
    EXPECT_TRUE(backend_.handlerIsServer) << label;
    EXPECT_EQ(backend_.calls, c.calls) << label;
    EXPECT_EQ(o.result.message(), c.result) << label;
    // A case with an empty expected message expects an unset Error, which converts to false.
    EXPECT_EQ(static_cast<bool>(o.result), !c.result.empty()) << label;
    EXPECT_EQ(o.out, "") << label;
    EXPECT_EQ(o.log, "") << label;
  }
}

// The numbers in the log lines are the enum values as cast by controlAction. An unset error prints
// as "<nil>", while an error with an empty message prints nothing after "err= " and is still
// returned.
TEST_F(ControlTest, StatusLine) {
  struct Case {
    ServiceStatus status;
    Error err;
    std::string log;
  } cases[] = {
      {ServiceStatus::Running, Error(), "status= 1 err= <nil>\n"},
      {ServiceStatus::Stopped, Error(), "status= 2 err= <nil>\n"},
      {ServiceStatus::Unknown, Error("the service is not installed"),
       "status= 0 err= the service is not installed\n"},
      {ServiceStatus::Unknown, Error(""), "status= 0 err= \n"},
  };
  for (const Case& c : cases) {
    backend_ = Backend{};
    backend_.status = c.status;
    backend_.statusError = c.err;
    log_->text.clear();
    const Outcome o = Invoke({"--control", "status"});
    EXPECT_EQ(backend_.calls, std::vector<std::string>{"status"});
    EXPECT_EQ(o.log, c.log);
    EXPECT_EQ(o.result, c.err);
  }
}

// An empty name is rejected before the word is examined and before any manager is made, in both
// the "--name value" and "--name=" forms.
TEST_F(ControlTest, EmptyNameWinsAndCreatesNothing) {
  for (const char* word : {"install", "status", "bogus", ""}) {
    backend_ = Backend{};
    const Outcome o = Invoke({"--name", "", "--control", word});
    EXPECT_EQ(o.result, Error("name not found")) << word;
    EXPECT_EQ(backend_.created, 0) << word;
  }
  const Outcome o = Invoke({"--name=", "--control=install"});
  EXPECT_EQ(o.result, Error("name not found"));
}

// The lookup error object itself is returned, not wrapped, and nothing is created.
TEST_F(ControlTest, ExecutableLookupErrorIsReturnedUnchanged) {
  exe_.path.clear();
  exe_.error = Error("readlink /proc/self/exe: no such file or directory");
  const Outcome o = Invoke({"--control", "install"});
  EXPECT_EQ(o.result, exe_.error);
  EXPECT_EQ(backend_.created, 0);
}

// A factory error is returned for a valid and an invalid word alike, and no operation runs.
TEST_F(ControlTest, CreationFailsBeforeTheWordIsExamined) {
  backend_.createError = Error("invalid service name \"../x\"");
  for (const char* word : {"install", "bogus"}) {
    const Outcome o = Invoke({"--name", "../x", "--control", word});
    EXPECT_EQ(o.result, backend_.createError) << word;
    EXPECT_TRUE(backend_.calls.empty()) << word;
  }
}

// The working directory is the directory of exe: "/ostrel" gives "/". Single-dash options with "="
// are accepted, and values may hold spaces.
TEST_F(ControlTest, ServiceDefinition) {
  struct Case {
    std::vector<std::string> args;
    std::string exe;
    std::string name;
    std::string workDir;
  } cases[] = {
      {{"--control", "install"}, "/opt/app/ostrel", "quorvel001", "/opt/app"},
      {{"--name", "web", "--control", "install"}, "/ostrel", "web", "/"},
      {{"-name=a b", "-control=stop"}, "/srv/my app/bin/ostrel", "a b", "/srv/my app/bin"},
  };
  for (const Case& c : cases) {
    backend_ = Backend{};
    exe_.path = c.exe;
    (void)Invoke(c.args);
    ASSERT_TRUE(backend_.definition.has_value());
    const servicemgr::ServiceDefinition& d = *backend_.definition;
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.displayName, c.name + " service");
    EXPECT_EQ(d.description, c.name + " service");
    EXPECT_EQ(d.userName, "");
    EXPECT_EQ(d.arguments, std::vector<std::string>{"run"});
    EXPECT_EQ(d.executable, "");
    EXPECT_TRUE(d.dependencies.empty());
    EXPECT_EQ(d.workingDirectory, c.workDir);
    EXPECT_EQ(d.chRoot, "");
    // LimitNOFILE must be stored as an integer: Int finds it, while String falls back to its
    // default.
    EXPECT_EQ(d.option.Int("LimitNOFILE", -1), 1048576);
    EXPECT_EQ(d.option.String("LimitNOFILE", "unset"), "unset");
    EXPECT_EQ(d.envVars, (std::map<std::string, std::string>{{"SERVICE_NAME", c.name}}));
  }
}

// Each argument list reaches the run subcommand, including after --control start and after "--";
// the control action never runs, so no manager is created and nothing is printed.
TEST_F(ControlTest, RunCommandDoesNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{"run"}, {"--control", "start", "run"}, {"--", "run"}}) {
    backend_ = Backend{};
    const Outcome o = Invoke(args);
    EXPECT_EQ(o.result, Error("not implemented"));
    EXPECT_EQ(backend_.created, 0);
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace ostrel::app
