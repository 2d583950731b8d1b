// Several threads log through the process-wide logger into one writer while a
// small limit forces many rotations and the background task compresses.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.hpp"
#include "rotatelog/backup.hpp"
#include "rotatelog/rotatelog.hpp"
#include "rotatelog/test_util.hpp"

namespace ostrel::rotatelog {
namespace {

using testing::Gunzip;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;
using testing::UmaskGuard;

// Four writers of 1500 lines each, 6000 lines in all, against a 2048-byte limit force many
// rotations.
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 1500;
constexpr std::int64_t kLimit = 2048;

// The padding depends on the line's identity, so a torn or interleaved line
// cannot pass for a whole one.
std::string Message(int thread, int n) {
  return "w" + std::to_string(thread) + " n" + std::to_string(n) + " " +
         std::string(static_cast<std::size_t>((thread * 7 + n) % 23), static_cast<char>('a' + thread));
}

TEST(RotatingLogStress, EveryLineExactlyOnceAcrossRotationsAndCompression) {
  TempDir tmp;
  UmaskGuard mask(022);
  const std::string active = tmp / "logs/app.log";
  // Compression is on with no count or age limit, so every backup should end up compressed and
  // kept.
  auto writer = std::make_shared<RotatingLogWriter>(Settings{active, 0, 0, 0, true},
                                                    RotatingLogWriter::LimitInBytes{kLimit});
  logging::SetOutput(writer);

  std::atomic<bool> done{false};
  // Close may come at any moment; the next line reopens and appends.
  std::thread closer([&] {
    while (!done.load()) {
      // The test demands success from every Close, including ones that find no file open.
      EXPECT_FALSE(writer->Close());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLinesPerThread; ++n) logging::Print(Message(t, n));
    });
  }
  for (auto& th : threads) th.join();
  done.store(true);
  closer.join();
  // Output is detached before the final Close so no later line can reopen the file.
  // WaitForMaintenance then lets the last pass finish before the directory is read.
  logging::SetOutput(nullptr);
  ASSERT_FALSE(writer->Close());
  writer->WaitForMaintenance();

  const std::string logs = tmp / "logs";
  const LogName name = SplitLogPath(active);
  std::vector<std::string> contents;
  int gzCount = 0;
  for (const std::string& f : ListDir(logs)) {
    if (f == "app.log") {
      contents.push_back(ReadFile(logs + "/" + f));
      continue;
    }
    ASSERT_TRUE(BackupTime(name, f)) << "unexpected file " << f;
    // Every rotation requests a pass and the final wait drains them, so each backup must be
    // compressed by now.
    ASSERT_TRUE(f.ends_with(".gz")) << "plain backup left: " << f;
    contents.push_back(Gunzip(ReadFile(logs + "/" + f)));
    ++gzCount;
  }
  EXPECT_GT(gzCount, 50);

  const std::regex lineRe(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (w(\d+) n(\d+) [a-z]*))");
  std::map<std::pair<int, int>, int> seen;
  for (const std::string& c : contents) {
    // Rotation happens before a line would push a file over the limit, so no file, active or
    // unzipped, exceeds it.
    EXPECT_LE(static_cast<std::int64_t>(c.size()), kLimit);
    // Ending on a newline shows no line was split at a rotation; it also means find below never
    // returns npos.
    ASSERT_TRUE(c.empty() || c.back() == '\n');
    std::size_t start = 0;
    while (start < c.size()) {
      const std::size_t end = c.find('\n', start);
      const std::string line = c.substr(start, end - start);
      start = end + 1;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, lineRe)) << "torn line: " << line;
      const int t = std::stoi(m[2]);
      const int n = std::stoi(m[3]);
      // Regenerating the message catches a line whose id is intact but whose padding was cut or
      // mixed with another line's.
      ASSERT_EQ(m[1].str(), Message(t, n)) << "torn line: " << line;
      ++seen[{t, n}];
    }
  }
  // Every id is present and each is seen once: no line was lost to a rotation or a close, and none
  // was written twice.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  for (const auto& [id, count] : seen) {
    ASSERT_EQ(count, 1) << "line w" << id.first << " n" << id.second;
  }
}

}  // namespace
}  // namespace ostrel::rotatelog
