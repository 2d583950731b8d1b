/*
 * Tests the server body: config defaults, exact matching of the log mode, repeated and concurrent
 * Close and Stop, the process-wide service logger slot, and a live server whose monitor lines and
 * greeting are checked against the clock. Listen failures are checked as death tests whose
 * children must exit with code 1. File log mode runs in a copy of this test binary inside a
 * temporary directory. An environment variable selects the child test there, so the log file lands
 * beside the copy.
 */
#include "cmd/ostrel/server/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd/ostrel/server/test_client.hpp"
#include "common/path.hpp"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A ServiceManager that only exists to be handed to Start and Stop.
class NullManager : public servicemgr::ServiceManager {
 public:
  // Registers the handler under the name "test" with a default Machine; every override reports
  // success and does nothing.
  NullManager(servicemgr::ServiceHandler& h, const servicemgr::ServiceDefinition& d)
      : ServiceManager(h, "test", d, servicemgr::Machine{}) {}
  Error Install() override { return Error(); }
  Error Uninstall() override { return Error(); }
  Error Start() override { return Error(); }
  Error Stop() override { return Error(); }
  Error Restart() override { return Error(); }
  std::pair<servicemgr::ServiceStatus, Error> Status() override { return {servicemgr::ServiceStatus::Unknown, Error()}; }
};

// Records each log line with the moment it arrived.
class CaptureWriter : public logging::Writer {
 public:
  // Reports the whole line as written and stamps it on arrival; the stamps are what the schedule
  // checks compare.
  std::pair<std::size_t, Error> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(std::string(line), Clock::now());
    return {line.size(), Error()};
  }
  // Returns copies of the matching lines, filtered by substring under the lock, while the server
  // may still be logging.
  std::vector<std::pair<std::string, Clock::time_point>> Lines(std::string_view containing) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, Clock::time_point>> out;
    for (const auto& l : lines_)
      if (l.first.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
};

// Binds port 0 on loopback so the kernel picks a port, then releases it when the socket closes on
// return; returns 0 if the bind fails.
std::uint16_t FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Connects until the server listens; the deadline only guards against a hang.
std::optional<testing::Response> GetRoot(std::uint16_t port) {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    testing::Client c(port);
    // Connecting fails until the serving thread has bound; once connected, the first Read result
    // is returned as is, even when it is empty.
    if (c.valid() && c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return c.Read();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Polls every 5ms; returns true as soon as pred holds, or false once the limit has passed.
template <class Pred>
bool WaitFor(Pred pred, Clock::duration limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// LoadConfig yields an all-default Config, so every field is empty.
TEST(LoadConfig, EverythingEmpty) {
  const Config c = LoadConfig();
  EXPECT_EQ(c.Server.HttpAddr, "");
  EXPECT_EQ(c.Server.SSL.Cert, "");
  EXPECT_EQ(c.Server.SSL.Key, "");
  EXPECT_TRUE(c.Server.Domains.empty());
  EXPECT_EQ(c.Server.LogMode, "");
  // The empty address is port 80 of every local address.
  auto addr = ParseListenAddress(c.Server.HttpAddr);
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr->port, 80);
  EXPECT_TRUE(addr->any);
}

TEST(LogsToFile, OnlyTheExactWord) {
  // The cases show the match is case-sensitive and whitespace is not trimmed.
  const std::pair<std::string, bool> cases[] = {{"file", true},  {"", false},       {"File", false},
                                                {"files", false}, {" file", false}, {"file ", false},
                                                {"FILE", false}, {"stderr", false}};
  for (const auto& [mode, want] : cases) {
    ServerConfig c;
    c.LogMode = mode;
    EXPECT_EQ(LogsToFile(c), want) << '"' << mode << '"';
  }
}

TEST(NewServer, RefersIntoTheConfig) {
  Config c = LoadConfig();
  auto s = NewServer(c);
  ASSERT_NE(s, nullptr);
  servicemgr::ServiceDefinition def;
  NullManager m(*s, def);
  // Stop before Start, and Close again and again, all report success.
  EXPECT_FALSE(s->Stop(m));
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());
  s->Wait();  // nothing started: returns at once
}

TEST(Server, ConcurrentClosesAllSucceed) {
  Config c = LoadConfig();
  auto s = NewServer(c);
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> closers;
    // The inner scope's jthreads join on exit, so all eight Closes have returned before the count
    // is read.
    for (int i = 0; i < 8; ++i) closers.emplace_back([&] { ok.fetch_add(s->Close() ? 0 : 1); });
  }
  EXPECT_EQ(ok.load(), 8);
}

TEST(Server, SetServiceLoggerFillsTheSlot) {
  Config c = LoadConfig();
  auto s = NewServer(c);
  auto w = std::make_shared<CaptureWriter>();
  s->SetServiceLogger(w);
  EXPECT_EQ(CurrentServiceLogger(), w);
  // Resetting to null leaves the process-wide slot empty for the other tests.
  s->SetServiceLogger(nullptr);
  EXPECT_EQ(CurrentServiceLogger(), nullptr);
}

// The only test that starts a Server in this process: the route "/" takes one
// registration per process.
TEST(Server, MonitorLinesOnScheduleUntilStop) {
  // A short interval makes five lines arrive in about half a second.
  constexpr auto kInterval = 100ms;
  SetMonitorInterval(kInterval);
  auto capture = std::make_shared<CaptureWriter>();
  // Replaces the process log output; it is restored at the end.
  logging::SetOutput(capture);
  const std::uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  Config c = LoadConfig();
  c.Server.HttpAddr = "127.0.0.1:" + std::to_string(port);
  auto s = NewServer(c);
  servicemgr::ServiceDefinition def;
  NullManager m(*s, def);

  // Taken before Start, so it is no later than the ticker's own start, which keeps the lower
  // bounds below valid.
  const auto started = Clock::now();
  EXPECT_FALSE(s->Start(m));
  EXPECT_FALSE(s->Start(m));  // a second Start changes nothing
  ASSERT_TRUE(WaitFor([&] { return capture->Lines("monitor").size() >= 5; }));
  // Standard-error mode set these flags.
  EXPECT_EQ(logging::Flags(), logging::kDate | logging::kTime | logging::kShortFile);

  auto r = GetRoot(port);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "Hello, World!");

  const auto before = capture->Lines("monitor");
  // Each line is the date, time and short source file with line number, then the message.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d server\.cpp:\d+: monitor\n)");
  for (std::size_t k = 0; k < before.size(); ++k) {
    EXPECT_TRUE(std::regex_match(before[k].first, line)) << before[k].first;
    // Line k+1 never comes before k+1 intervals; lateness drops ticks, so
    // there are never more lines than intervals passed.
    EXPECT_GE(before[k].second - started, (k + 1) * kInterval) << k;
  }
  // With 550ms passed at 100ms, the count may be at most 5.
  EXPECT_LE(before.size(), static_cast<std::size_t>((Clock::now() - started) / kInterval));

  EXPECT_FALSE(s->Stop(m));
  s->Wait();  // run has ended, so the loop has too
  const std::size_t after = capture->Lines("monitor").size();
  // Four intervals would have produced about four more lines if the loop were still running.
  std::this_thread::sleep_for(4 * kInterval);
  EXPECT_EQ(capture->Lines("monitor").size(), after);
  // A Close after Stop still succeeds.
  EXPECT_FALSE(s->Close());

  // Serving outlives the monitor loop.
  r = GetRoot(port);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // The destructor shuts HTTP down and joins; the globals are then reset for the other tests.
  s.reset();
  logging::SetOutput(nullptr);
  logging::SetFlags(logging::kStdFlags);
  SetMonitorInterval(kDefaultMonitorInterval);
}

// Runs in a forked child through the death-test machinery: the fatal line
// ends the whole process.
[[noreturn]] void StartAndWait(const std::string& addr) {
  Config c = LoadConfig();
  c.Server.HttpAddr = addr;
  auto s = NewServer(c);
  servicemgr::ServiceDefinition def;
  NullManager m(*s, def);
  (void)s->Start(m);
  // If the fatal line never ends the process, exit code 2 makes the death test fail.
  std::this_thread::sleep_for(60s);
  std::_Exit(2);
}

TEST(ServerDeathTest, ListenFailureIsFatal) {
  // The threadsafe style re-executes the test binary for each death test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Holds a loopback port open so the first case finds it taken.
  HttpServer holder(DefaultRouteTable(), {1, 8192});
  ASSERT_FALSE(holder.Listen("127.0.0.1:0"));
  const std::string taken = "127.0.0.1:" + std::to_string(holder.Port());
  // The re-executed child binds its own holder, so the port is matched loosely.
  const std::pair<std::string, std::string> cases[] = {
      {taken, R"(listen tcp 127\.0\.0\.1:[0-9]+: bind: address already in use)"},
      {"nowhere", R"(listen tcp: address "nowhere": missing port in address)"},
      {"example.com:80", R"(listen tcp: address "example\.com:80": host must be empty, an IP address or localhost)"},
  };
  for (const auto& [addr, reason] : cases) {
    // The line carries date, time and source location, then the message.
    const std::string pattern =
        R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} server\.cpp:[0-9]+: Failed to start HTTP server: )" +
        reason + "\n$";
    // Fatal must exit with code 1 after printing exactly one matching line to standard error.
    EXPECT_EXIT(StartAndWait(addr), ::testing::ExitedWithCode(1), pattern) << addr;
  }
}

// ---- LogMode "file", in a copy of this binary inside a temporary directory ----

constexpr const char* kChildEnv = "OSTREL_SERVER_FILE_CHILD";

// status stays -1 when the pipe cannot be made.
struct ChildResult {
  int status = -1;
  std::string output;
};

// Runs exe with args and the parent's environment plus the child marker, collects its standard
// output and error through one pipe, and reports its exit code or 128 plus the signal number.
ChildResult RunChild(const std::string& exe, const std::vector<std::string>& args) {
  ChildResult res;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return res;
  UniqueFd readEnd(pipefd[0]), writeEnd(pipefd[1]);
  std::vector<char*> argv;
  std::vector<std::string> storage{exe};
  storage.insert(storage.end(), args.begin(), args.end());
  // argv points into storage, which must stay alive until execve.
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env = std::string(kChildEnv) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(writeEnd.get(), 1);
    ::dup2(writeEnd.get(), 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Closes the parent's write end; otherwise read would never see EOF after the child exits.
  writeEnd.reset();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0) res.output.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by signal 9 yields 137.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServerFileLog, LinesLandInLogsBesideTheExecutable) {
  // Inside the child the marker is set, so this test skips itself instead of spawning another
  // copy.
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "parent only";
  const fs::path dir = fs::temp_directory_path() / ("ostrel-server-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path exe = dir / "copy";
  fs::copy_file(ExecutablePath().path, exe);
  // The copy is made owner-executable so execve can run it.
  fs::permissions(exe, fs::perms::owner_all);
  // The filter makes the copy run only the child test.
  const ChildResult r = RunChild(exe, {"--gtest_filter=ServerFileLogChild.*"});
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string log = ReadFile(dir / "logs" / "app.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d monitor\n)"))) << log;
  // File mode sets no flags, so no source location appears in the file.
  EXPECT_EQ(log.find(".cpp:"), std::string::npos) << log;
  fs::remove_all(dir);
}

TEST(ServerFileLogChild, Run) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs inside ServerFileLog only";
  // A longer interval gives the early checks room before the first tick.
  constexpr auto kInterval = 300ms;
  SetMonitorInterval(kInterval);
  const fs::path logs = fs::path(DirName(ExecutablePath().path)) / "logs";
  const fs::path file = logs / "app.log";
  Config c = LoadConfig();
  c.Server.LogMode = "file";
  c.Server.HttpAddr = "127.0.0.1:" + std::to_string(FreePort());
  auto s = NewServer(c);
  servicemgr::ServiceDefinition def;
  NullManager m(*s, def);
  const auto started = Clock::now();
  ASSERT_FALSE(s->Start(m));
  std::this_thread::sleep_for(kInterval / 3);
  // Serving has begun, but nothing was logged yet, so nothing exists yet.
  if (Clock::now() - started < kInterval) {
    EXPECT_FALSE(fs::exists(logs));
  }
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    return fs::exists(file, ec) && ReadFile(file).find("monitor\n") != std::string::npos;
  }));
  // Waits for at least three lines.
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = ReadFile(file);
    return std::count(text.begin(), text.end(), '\n') >= 3;
  }));
  EXPECT_FALSE(s->Stop(m));
  s->Wait();
  const std::string text = ReadFile(file);
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d monitor)"))) << line;
    ++count;
  }
  EXPECT_GE(count, 3);
  // File mode left the flags at the standard set.
  EXPECT_EQ(logging::Flags(), logging::kStdFlags);
  // Lines after the close reopen the file, because the writer stays the output.
  logging::Print("after close");
  // The writer was closed by run, yet this line still reaches the file.
  EXPECT_NE(ReadFile(file).find(" after close\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::server
