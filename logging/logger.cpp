#include "logging/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/fd.hpp"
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

}  // namespace

void SetOutput(std::shared_ptr<Writer> writer) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.out = std::move(writer);
}

void SetFlags(int flags) { GetState().flags.store(flags); }
int Flags() { return GetState().flags.load(); }

namespace {

// localtime_r takes a process-wide lock and re-checks the time zone on every
// call; a line logger calls it once per line, so each thread keeps the last
// second's rendering. Zone changes fall on second boundaries, so this is exact.
struct ClockCache {
  time_t second = -1;
  char date[11] = {};  // "YYYY/MM/DD "
  char time[9] = {};   // "HH:MM:SS "
};

void Render2(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

const ClockCache& Now() {
  thread_local ClockCache cache;
  std::timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cache.second) {
    std::tm tm{};
    ::localtime_r(&ts.tv_sec, &tm);
    const int y = tm.tm_year + 1900;
    Render2(cache.date, y / 100);
    Render2(cache.date + 2, y % 100);
    cache.date[4] = '/';
    Render2(cache.date + 5, tm.tm_mon + 1);
    cache.date[7] = '/';
    Render2(cache.date + 8, tm.tm_mday);
    cache.date[10] = ' ';
    Render2(cache.time, tm.tm_hour);
    cache.time[2] = ':';
    Render2(cache.time + 3, tm.tm_min);
    cache.time[5] = ':';
    Render2(cache.time + 6, tm.tm_sec);
    cache.time[8] = ' ';
    cache.second = ts.tv_sec;
  }
  return cache;
}

void FormatInto(std::string& line, int flags, std::string_view message, const std::source_location& loc) {
  line.clear();
  if (flags & (kDate | kTime)) {
    const ClockCache& now = Now();
    if (flags & kDate) line.append(now.date, sizeof now.date);
    if (flags & kTime) line.append(now.time, sizeof now.time);
  }
  if (flags & kShortFile) {
    line += BaseName(loc.file_name());
    line += ':';
    line += std::to_string(loc.line());
    line += ": ";
  }
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
}

}  // namespace

std::string FormatLine(int flags, std::string_view message, const std::source_location& loc) {
  std::string line;
  FormatInto(line, flags, message, loc);
  return line;
}

void Print(std::string_view message, std::source_location loc) {
  State& s = GetState();
  // One buffer per thread: a log line costs no allocation once warmed up.
  thread_local std::string line;
  FormatInto(line, s.flags.load(), message, loc);
  {
    std::lock_guard lock(s.mu);
    if (s.out) {
      (void)s.out->Write(line);
    } else {
      // Nowhere is left to report a failing standard error to.
      (void)WriteAll(STDERR_FILENO, line);
    }
  }
  // A rare huge line should not pin its buffer for the thread's lifetime.
  if (line.capacity() > (1u << 20)) {
    line.clear();
    line.shrink_to_fit();
  }
}

void Fatal(std::string_view message, std::source_location loc) {
  std::fflush(stdout);
  Print(message, loc);
  ::_exit(1);
}

}  // namespace ostrel::logging
