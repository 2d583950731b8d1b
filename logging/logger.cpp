#include "logging/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/path.hpp"

namespace ostrel::logging {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<Writer> out;  // nullptr: standard error
  std::atomic<int> flags{kStdFlags};
};

State& GetState() {
  static State* s = new State();  // never destroyed: usable until _exit
  return *s;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Append2(std::string& s, int v) {
  s += static_cast<char>('0' + v / 10 % 10);
  s += static_cast<char>('0' + v % 10);
}

}  // namespace

void SetOutput(std::shared_ptr<Writer> writer) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.out = std::move(writer);
}

void SetFlags(int flags) { GetState().flags.store(flags); }
int Flags() { return GetState().flags.load(); }

std::string FormatLine(int flags, std::string_view message, const std::source_location& loc) {
  std::string line;
  line.reserve(message.size() + 48);
  if (flags & (kDate | kTime)) {
    std::timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::localtime_r(&ts.tv_sec, &tm);
    if (flags & kDate) {
      const int y = tm.tm_year + 1900;
      Append2(line, y / 100);
      Append2(line, y % 100);
      line += '/';
      Append2(line, tm.tm_mon + 1);
      line += '/';
      Append2(line, tm.tm_mday);
      line += ' ';
    }
    if (flags & kTime) {
      Append2(line, tm.tm_hour);
      line += ':';
      Append2(line, tm.tm_min);
      line += ':';
      Append2(line, tm.tm_sec);
      line += ' ';
    }
  }
  if (flags & kShortFile) {
    line += BaseName(loc.file_name());
    line += ':';
    line += std::to_string(loc.line());
    line += ": ";
  }
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Print(std::string_view message, std::source_location loc) {
  State& s = GetState();
  const std::string line = FormatLine(s.flags.load(), message, loc);
  std::lock_guard lock(s.mu);
  if (s.out) {
    (void)s.out->Write(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void Fatal(std::string_view message, std::source_location loc) {
  std::fflush(stdout);
  Print(message, loc);
  ::_exit(1);
}

}  // namespace ostrel::logging
