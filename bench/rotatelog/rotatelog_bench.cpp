// Measures the rotating log writer against the floors its design allows.
//
//   lines DIR [COUNT] [ROUNDS] [COMPRESS]
//                               100-byte lines per second through the logger
//                               into the writer (20 MiB limit, compression on
//                               unless COMPRESS is 0)
//                               and through a plain loop of one write(2) per
//                               line, alternating, in one run.
//   genlog FILE MIB             writes MIB mebibytes of log-like text.
//   compress FILE               compresses FILE as a rotated backup would be.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "logging/logger.hpp"
#include "rotatelog/compress.hpp"
#include "rotatelog/rotatelog.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock rate is the figure that counts; the calling thread's processor
// time per line is kept beside it because it stays meaningful when other work
// shares the machine's cores.
struct Rate {
  double linesPerSec;
  double cpuNsPerLine;
};

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Rate RateOf(unsigned long count, Clock::time_point start, double cpuStart) {
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ThreadCpuSeconds() - cpuStart;
  return Rate{static_cast<double>(count) / secs, cpu * 1e9 / static_cast<double>(count)};
}
using ostrel::UniqueFd;

// The logger adds "YYYY/MM/DD HH:MM:SS " (20 bytes) and "\n": a 79-byte
// message makes a 100-byte line.
constexpr std::size_t kMessage = 79;
constexpr std::size_t kLine = 100;

// Writes `n` as 10 digits at `at`, so every line differs like real ones do.
void PutCounter(char* at, unsigned long n) {
  for (int i = 9; i >= 0; --i) {
    at[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

void RemoveDirContents(const std::string& dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot clear %s\n", dir.c_str());
}

Rate PlainLoop(const std::string& dir, unsigned long count) {
  const std::string path = dir + "/plain.log";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    std::perror("open");
    std::exit(1);
  }
  char line[kLine];
  std::memset(line, 'p', sizeof line);
  std::memcpy(line, "2025/05/21 14:03:07 ", 20);
  line[kLine - 1] = '\n';
  const double cpuStart = ThreadCpuSeconds();
  const auto start = Clock::now();
  for (unsigned long i = 0; i < count; ++i) {
    PutCounter(line + 20, i);
    if (::write(fd.get(), line, kLine) != static_cast<ssize_t>(kLine)) {
      std::perror("write");
      std::exit(1);
    }
  }
  const Rate rate = RateOf(count, start, cpuStart);
  fd.reset();
  ::unlink(path.c_str());
  return rate;
}

Rate ThroughLogger(const std::string& dir, unsigned long count, bool compress) {
  const std::string logs = dir + "/logs";
  auto writer = std::make_shared<ostrel::rotatelog::RotatingLogWriter>(
      ostrel::rotatelog::Settings{logs + "/app.log", 20, 0, 0, compress});
  ostrel::logging::SetOutput(writer);
  char msg[kMessage];
  std::memset(msg, 'm', sizeof msg);
  const double cpuStart = ThreadCpuSeconds();
  const auto start = Clock::now();
  for (unsigned long i = 0; i < count; ++i) {
    PutCounter(msg, i);
    ostrel::logging::Print(std::string_view(msg, sizeof msg));
  }
  const Rate rate = RateOf(count, start, cpuStart);
  ostrel::logging::SetOutput(nullptr);
  (void)writer->Close();
  // The compressions it queued finish outside the timing, so they do not
  // steal the next round's processor time.
  writer->WaitForMaintenance();
  writer.reset();
  RemoveDirContents(logs);
  return rate;
}

// The writer alone, fed ready-made 100-byte lines: its own share of the cost.
Rate WriterAlone(const std::string& dir, unsigned long count) {
  const std::string logs = dir + "/logs";
  ostrel::rotatelog::RotatingLogWriter writer(ostrel::rotatelog::Settings{logs + "/app.log", 20, 0, 0, false});
  char line[kLine];
  std::memset(line, 'w', sizeof line);
  std::memcpy(line, "2025/05/21 14:03:07 ", 20);
  line[kLine - 1] = '\n';
  const double cpuStart = ThreadCpuSeconds();
  const auto start = Clock::now();
  for (unsigned long i = 0; i < count; ++i) {
    PutCounter(line + 20, i);
    (void)writer.Write(std::string_view(line, kLine));
  }
  const Rate rate = RateOf(count, start, cpuStart);
  (void)writer.Close();
  RemoveDirContents(logs);
  return rate;
}

// The logger's own share: formatting and locking, into a writer that drops
// every line.
class Discard : public ostrel::logging::Writer {
 public:
  std::pair<std::size_t, ostrel::Error> Write(std::string_view line) override { return {line.size(), {}}; }
};

double LoggerNsPerLine(unsigned long count) {
  ostrel::logging::SetOutput(std::make_shared<Discard>());
  char msg[kMessage];
  std::memset(msg, 'm', sizeof msg);
  const double cpuStart = ThreadCpuSeconds();
  for (unsigned long i = 0; i < count; ++i) {
    PutCounter(msg, i);
    ostrel::logging::Print(std::string_view(msg, sizeof msg));
  }
  const double ns = (ThreadCpuSeconds() - cpuStart) * 1e9 / static_cast<double>(count);
  ostrel::logging::SetOutput(nullptr);
  return ns;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Lines(const std::string& dir, unsigned long count, int rounds, bool compress) {
  std::vector<double> plain, logged, plainCpu, loggedCpu, ratios;
  for (int r = 0; r < rounds; ++r) {
    const Rate p = PlainLoop(dir, count);
    const Rate l = ThroughLogger(dir, count, compress);
    plain.push_back(p.linesPerSec);
    logged.push_back(l.linesPerSec);
    plainCpu.push_back(p.cpuNsPerLine);
    loggedCpu.push_back(l.cpuNsPerLine);
    ratios.push_back(l.linesPerSec / p.linesPerSec);
    std::fprintf(stderr, "round %d: plain %.0f lines/s (%.0f ns cpu/line), logger+writer %.0f lines/s (%.0f ns cpu/line)\n",
                 r + 1, p.linesPerSec, p.cpuNsPerLine, l.linesPerSec, l.cpuNsPerLine);
  }
  std::printf("plain write(2) loop:      %.0f lines/s, %.0f ns cpu/line (medians of %d)\n", Median(plain),
              Median(plainCpu), rounds);
  std::printf("logger + rotating writer: %.0f lines/s, %.0f ns cpu/line (compression %s)\n", Median(logged),
              Median(loggedCpu), compress ? "on" : "off");
  std::printf("ratio writer/plain:       %.3f lines/s (median of per-round ratios; target >= 0.85)\n",
              Median(ratios));
  std::printf("cpu ratio plain/writer:   %.3f\n", Median(plainCpu) / Median(loggedCpu));

  // Where the difference goes: the writer on its own, and the logger on its own.
  std::vector<double> alone, aloneCpu;
  for (int r = 0; r < rounds; ++r) {
    const Rate p = PlainLoop(dir, count);
    const Rate w = WriterAlone(dir, count);
    alone.push_back(w.linesPerSec / p.linesPerSec);
    aloneCpu.push_back(w.cpuNsPerLine - p.cpuNsPerLine);
  }
  std::printf("breakdown: writer alone/plain %.3f lines/s ratio, writer's own cost %+.0f ns cpu/line;"
              " logger formatting and locking %.0f ns cpu/line\n",
              Median(alone), Median(aloneCpu), LoggerNsPerLine(count));
  return 0;
}

int GenLog(const std::string& path, long mib) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    std::perror("open");
    return 1;
  }
  const std::size_t want = static_cast<std::size_t>(mib) * 1024 * 1024;
  const char* words[] = {"monitor", "GET /", "200", "served", "client", "127.0.0.1", "bytes", "ms"};
  std::string buf;
  std::size_t written = 0;
  std::uint64_t x = 88172645463325252ull;
  unsigned sec = 0;
  while (written < want) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    char head[40];
    std::snprintf(head, sizeof head, "2025/05/21 %02u:%02u:%02u ", sec / 3600 % 24, sec / 60 % 60, sec % 60);
    std::string line = head;
    for (int w = 0; w < 6; ++w) {
      line += words[(x >> (w * 3)) % 8];
      line += ' ';
    }
    line += std::to_string(x % 100000);
    line += '\n';
    if (x % 4 == 0) ++sec;
    line.resize(std::min(line.size(), want - written));
    buf += line;
    written += line.size();
    if (buf.size() >= (1 << 20) || written == want) {
      if (::write(fd.get(), buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
        std::perror("write");
        return 1;
      }
      buf.clear();
    }
  }
  return 0;
}

int Compress(const std::string& path) {
  const ostrel::Error err = ostrel::rotatelog::CompressBackup(path);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lines" && argc >= 3) {
    const unsigned long count = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000000;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    const bool compress = argc > 5 ? std::atoi(argv[5]) != 0 : true;
    return Lines(argv[2], count, rounds > 0 ? rounds : 1, compress);
  }
  if (mode == "genlog" && argc == 4) return GenLog(argv[2], std::atol(argv[3]));
  if (mode == "compress" && argc == 3) return Compress(argv[2]);
  std::fprintf(stderr, "usage: %s lines DIR [COUNT] [ROUNDS] | genlog FILE MIB | compress FILE\n", argv[0]);
  return 2;
}
