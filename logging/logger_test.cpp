/*
 * Tests the process-wide logger through a capturing Writer installed for each test, checking the
 * prefix for each flag combination, the single trailing line feed, the caller's source location
 * and whole lines under concurrent Print calls. Fatal runs in a forked child whose standard output
 * and error are pipes, because it ends the process.
 */
#include "logging/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::logging {
namespace {

using ::testing::MatchesRegex;

class CaptureWriter : public Writer {
 public:
  std::pair<std::size_t, Error> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {line.size(), Error()};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer = std::make_shared<CaptureWriter>();
    SetOutput(writer);
  }
  // The writer and flags are process-wide, so each test restores standard error and the default
  // flags for the tests that follow.
  void TearDown() override {
    SetOutput(nullptr);
    SetFlags(kStdFlags);
  }
  std::shared_ptr<CaptureWriter> writer;
};

TEST_F(LoggerTest, StartsWithDateAndTime) {
  // 3 is kDate | kTime, the default flags.
  EXPECT_EQ(Flags(), 3);
  Print("BuildVersion: ");
  ASSERT_EQ(writer->lines.size(), 1u);
  // The trailing blank of an empty value stays.
  EXPECT_THAT(writer->lines[0], MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} BuildVersion: \n"));
}

TEST_F(LoggerTest, FlagCombinations) {
  // One location is taken here so every case expects the same line number.
  const std::source_location loc = std::source_location::current();
  const std::string lineNo = std::to_string(loc.line());
  struct Case {
    int flags;
    std::string pattern;
  } cases[] = {
      {0, "monitor\n"},
      {kDate, "[0-9]{4}/[0-9]{2}/[0-9]{2} monitor\n"},
      {kTime, "[0-9]{2}:[0-9]{2}:[0-9]{2} monitor\n"},
      {kShortFile, "logger_test\\.cpp:" + lineNo + ": monitor\n"},
      {19, "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} logger_test\\.cpp:" + lineNo + ": monitor\n"},
  };
  // The case with flags 19 is kDate | kTime | kShortFile (1 + 2 + 16), so it expects all three
  // prefixes in that order.
  for (const auto& c : cases) {
    EXPECT_THAT(FormatLine(c.flags, "monitor", loc), MatchesRegex(c.pattern)) << c.flags;
  }
}

TEST_F(LoggerTest, OneLineFeedOnly) {
  SetFlags(0);
  Print("ends with newline\n");
  Print("");
  ASSERT_EQ(writer->lines.size(), 2u);
  EXPECT_EQ(writer->lines[0], "ends with newline\n");
  EXPECT_EQ(writer->lines[1], "\n");
}

TEST_F(LoggerTest, SourceLocationIsTheCaller) {
  SetFlags(kShortFile);
  // Print's default argument is evaluated at the call, so the recorded line is the one of the
  // Print below, not one inside the logger.
  const int line = __LINE__ + 1;
  Print("here");
  ASSERT_EQ(writer->lines.size(), 1u);
  EXPECT_EQ(writer->lines[0], "logger_test.cpp:" + std::to_string(line) + ": here\n");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  SetFlags(0);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Print("t" + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  // Each Print makes exactly one Write call, so 4 × 500 = 2000 lines; an interleaved or split line
  // would fail the pattern below.
  ASSERT_EQ(writer->lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : writer->lines) EXPECT_THAT(l, MatchesRegex("t[0-9] line [0-9]+\n"));
}

// Runs `body` in a child whose standard output and error are pipes; returns
// what each received and the exit status.
struct ChildOutput {
  std::string out, err;
  int status = -1;
};
template <class F>
ChildOutput RunChild(F body) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe(outPipe), 0);
  EXPECT_EQ(pipe(errPipe), 0);
  // Flushing before fork keeps the parent's buffered output from being written a second time by
  // the child.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    body();
    _exit(0);
  }
  // The parent closes its copies of the write ends so that read reports end of file once the child
  // exits.
  close(outPipe[1]);
  close(errPipe[1]);
  ChildOutput r;
  auto slurp = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  };
  r.out = slurp(outPipe[0]);
  r.err = slurp(errPipe[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

TEST(LoggerFatal, KeepsBufferedStdoutAndExitsOne) {
  ChildOutput r = RunChild([] {
    SetOutput(nullptr);
    // Without a line feed and with a pipe as stdout, this text stays in the stdio buffer; it
    // reaches r.out only because Fatal flushes before _exit.
    std::printf("screen text not yet flushed");
    Fatal("name not found");
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.out, "screen text not yet flushed");
  EXPECT_THAT(r.err, MatchesRegex("[0-9/]{10} [0-9:]{8} name not found\n"));
}

}  // namespace
}  // namespace ostrel::logging
