/*
 * Checks the rotating log writer from its backup names up. The name tests cover stamp formatting
 * and parsing, path splitting and the strict recogniser. The writer tests cover the size limit,
 * rotation at opening and at writing, backup names, modes, reopening and error texts. Further
 * tests cover gzip output with its header, content, ownership and failure cleanup, and retention
 * by count and age. Each writer test works in a fresh temporary directory under a fixed umask, and
 * tests that compress call WaitForMaintenance before reading the directory.
 */
#include "rotatelog/rotatelog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "rotatelog/backup.hpp"
#include "rotatelog/compress.hpp"
#include "rotatelog/maintenance.hpp"
#include "rotatelog/test_util.hpp"

namespace ostrel::rotatelog {
namespace {

using testing::Gunzip;
using testing::ListDir;
using testing::PathExists;
using testing::ReadFile;
using testing::StatOf;
using testing::TempDir;
using testing::UmaskGuard;
using testing::WriteFile;

constexpr std::int64_t kSpecExampleMillis = 1747836187250;  // 2025-05-21T14:03:07.250Z
// An hour in milliseconds, used to place retention files at given ages.
constexpr std::int64_t kHour = 3600 * 1000;

// ---------------------------------------------------------------- names

TEST(BackupNames, StampIsUtcWithTruncatedMilliseconds) {
  // Adding 999 ms to .250 carries into the next second: 07.250 + 0.999 = 08.249.
  const struct {
    std::int64_t millis;
    const char* text;
  } cases[] = {
      {kSpecExampleMillis, "2025-05-21T14-03-07.250"},
      {kSpecExampleMillis + 999, "2025-05-21T14-03-08.249"},
      {1709251199999, "2024-02-29T23-59-59.999"},
      {0, "1970-01-01T00-00-00.000"},
  };
  // Each case checks both directions, so formatting and parsing agree exactly, including at the
  // epoch and on a leap day.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStamp(c.millis), c.text);
    EXPECT_EQ(ParseStamp(c.text), std::optional<std::int64_t>(c.millis)) << c.text;
  }
}

TEST(BackupNames, PathSplitsBeforeLastDot) {
  const struct {
    const char* path;
    const char* dir;
    const char* stem;
    const char* ext;
  } cases[] = {
      {"/opt/x/logs/app.log", "/opt/x/logs", "app", ".log"},
      {"app", ".", "app", ""},
      {"logs/archive.tar.gz", "logs", "archive.tar", ".gz"},
      {"/srv/.hidden", "/srv", "", ".hidden"},
  };
  // A path without a slash gets "." as its directory, and only the last dot splits, so
  // "archive.tar.gz" keeps ".tar" in its stem.
  for (const auto& c : cases) {
    const LogName n = SplitLogPath(c.path);
    EXPECT_EQ(n.dir, c.dir) << c.path;
    EXPECT_EQ(n.stem, c.stem) << c.path;
    EXPECT_EQ(n.ext, c.ext) << c.path;
  }
  EXPECT_EQ(BackupPath(SplitLogPath("logs/app.log"), kSpecExampleMillis), "logs/app-2025-05-21T14-03-07.250.log");
  // With no extension the backup name ends at the stamp, and the "." directory does not appear in
  // the joined path.
  EXPECT_EQ(BackupPath(SplitLogPath("app"), kSpecExampleMillis), "app-2025-05-21T14-03-07.250");
}

TEST(BackupNames, RecogniserIsStrict) {
  const LogName app = SplitLogPath("/l/app.log");
  const LogName bare = SplitLogPath("/l/app");
  const struct {
    const LogName* name;
    const char* file;
    std::optional<std::int64_t> want;
  } cases[] = {
      {&app, "app-2025-05-21T14-03-07.250.log", kSpecExampleMillis},
      {&app, "app-2025-05-21T14-03-07.250.log.gz", kSpecExampleMillis},
      {&app, "app-2024-02-29T23-59-59.999.log", 1709251199999},
      {&bare, "app-2025-05-21T14-03-07.250", kSpecExampleMillis},
      {&bare, "app-2025-05-21T14-03-07.250.gz", kSpecExampleMillis},
      {&app, "app.log", std::nullopt},
      {&app, "app-notes.log", std::nullopt},
      {&app, "app-2025-05-21.log", std::nullopt},
      {&app, "app-2025-05-21T14-03-07.25.log", std::nullopt},
      {&app, "app-2025-05-21T14-03-07.2500.log", std::nullopt},
      {&app, "app-2025-05-21T14-03-07.log", std::nullopt},
      {&app, "app-2025-05-21T14:03:07.250.log", std::nullopt},
      {&app, "app-2025-05-21 14-03-07.250.log", std::nullopt},
      {&app, "app-+025-05-21T14-03-07.250.log", std::nullopt},
      {&app, "app-2025-02-29T00-00-00.000.log", std::nullopt},
      {&app, "app-2025-13-01T00-00-00.000.log", std::nullopt},
      {&app, "app-2025-05-00T00-00-00.000.log", std::nullopt},
      {&app, "app-2025-05-21T24-00-00.000.log", std::nullopt},
      {&app, "app-2025-05-21T14-60-00.000.log", std::nullopt},
      {&app, "app-2025-05-21T14-03-60.000.log", std::nullopt},
      {&app, "app-2025-05-21T14-03-07.250.log.gz.gz", std::nullopt},
      {&app, "app-2025-05-21T14-03-07.250.log.bak", std::nullopt},
      {&app, "app-2025-05-21T14-03-07.250.txt", std::nullopt},
      {&app, "other-2025-05-21T14-03-07.250.log", std::nullopt},
      {&app, "xapp-2025-05-21T14-03-07.250.log", std::nullopt},
      {&app, "app2025-05-21T14-03-07.250.log", std::nullopt},
      {&bare, "app-2025-05-21T14-03-07.250.log", std::nullopt},
  };
  // Rejections come from three checks. The length check catches short or long stamps and a missing
  // or extra suffix. The character shape catches ':', ' ' and '+'. Date validation catches
  // February 29 2025, month 13, day 0, hour 24 and minute or second 60. For the bare name, ".log"
  // fails because the expected length is 27, not 31.
  for (const auto& c : cases) EXPECT_EQ(BackupTime(*c.name, c.file), c.want) << c.file;
}

// ---------------------------------------------------------------- writer

class WriterTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // A fixed umask makes the modes of created files and directories predictable.
  UmaskGuard umask_{022};
  std::string logs_ = tmp_ / "logs";
  std::string active_ = logs_ + "/app.log";

  Settings Plain() const { return Settings{active_, 0, 0, 0, false}; }

  // Keeps only the names BackupTime accepts, which leaves out the active file.
  std::vector<std::string> Backups() const {
    const LogName n = SplitLogPath(active_);
    std::vector<std::string> out;
    for (const std::string& f : ListDir(logs_)) {
      if (BackupTime(n, f)) out.push_back(f);
    }
    return out;  // sorted by name, which is by time
  }
};

TEST_F(WriterTest, OverLimitLineIsRefusedAndTouchesNothing) {
  const struct {
    int sizeLimitMB;
    std::size_t len;
    const char* message;
  } cases[] = {
      {20, 20971521, "write length 20971521 exceeds maximum file size 20971520"},
      {0, 104857601, "write length 104857601 exceeds maximum file size 104857600"},
      {1, 1048577, "write length 1048577 exceeds maximum file size 1048576"},
  };
  // The refusal comes before any file is opened or a pass requested, so not even the log directory
  // appears, even with compression on. The limits are 20 × 1048576 = 20971520 and, for 0, the 100
  // MB default of 104857600; each line is one byte over.
  for (const auto& c : cases) {
    Settings s = Plain();
    s.SizeLimitMB = c.sizeLimitMB;
    s.CompressBackups = true;
    RotatingLogWriter w(s);
    const auto [n, err] = w.Write(std::string(c.len, 'x'));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.Text(), c.message);
    EXPECT_FALSE(PathExists(logs_)) << "nothing may be created for a refused line";
  }
}

TEST_F(WriterTest, LineOfExactlyTheLimitFitsAnOpenEmptyFile) {
  Settings s = Plain();
  s.SizeLimitMB = 1;
  RotatingLogWriter w(s);
  const std::string full(1048576, 'a');
  // A line equal to the limit passes because both checks are strict: 1048576 is not over 1048576,
  // and neither is 0 + 1048576.
  auto [n, err] = w.Write(full);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, full.size());
  EXPECT_TRUE(Backups().empty());
  // The file is full: the next line of any length rotates first.
  std::tie(n, err) = w.Write("b");
  ASSERT_FALSE(err) << err.Text();
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(logs_ + "/" + backups[0]), full);
  // 1048576 + 1 exceeds the limit, so the full file becomes the one backup and "b" starts the new
  // file.
  EXPECT_EQ(ReadFile(active_), "b");
}

TEST_F(WriterTest, OpeningRotatesAtLeastTheLimitWriteOnlyMoreThanIt) {
  const struct {
    const char* what;
    std::optional<std::size_t> existing;  // size of app.log before the writer opens it
    std::vector<std::size_t> lines;
    std::vector<std::size_t> backupSizes;
    std::size_t activeSize;
  } cases[] = {
      {"20 short of the limit at opening, 20-byte line", 80, {20}, {80}, 20},
      {"21 short at opening appends", 79, {20}, {}, 99},
      {"existing empty file, line of the limit", 0, {100}, {0}, 100},
      {"open file 20 short, 20-byte line fills it", std::nullopt, {80, 20}, {}, 100},
      {"then one more byte rotates", std::nullopt, {80, 20, 1}, {100}, 1},
  };
  // Opening rotates when existing size + line >= limit, but a later write rotates only when the
  // sum is > limit. So 80 + 20 = 100 rotates at opening and 79 + 20 = 99 appends. An empty file
  // with a 100-byte line still rotates and leaves an empty backup. Once the file is open, 80 + 20
  // fits, and one more byte makes 101, which rotates.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh directory, so backups from earlier cases are not counted.
    TempDir::RemoveTree(logs_);
    ASSERT_EQ(::mkdir(logs_.c_str(), 0755), 0);
    if (c.existing) WriteFile(active_, std::string(*c.existing, 'o'), 0644);
    RotatingLogWriter w(Plain(), RotatingLogWriter::LimitInBytes{100});
    std::string expectedActive;
    for (std::size_t len : c.lines) {
      const auto [n, err] = w.Write(std::string(len, 'n'));
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(n, len);
    }
    std::vector<std::size_t> sizes;
    for (const std::string& b : Backups()) sizes.push_back(ReadFile(logs_ + "/" + b).size());
    EXPECT_EQ(sizes, c.backupSizes);
    EXPECT_EQ(ReadFile(active_).size(), c.activeSize);
  }
}

TEST_F(WriterTest, BackupIsNamedForTheRotationTimeInUtc) {
  RotatingLogWriter w(Plain(), RotatingLogWriter::LimitInBytes{10});
  ASSERT_FALSE(w.Write("0123456789").second);
  // before and after bracket the second write, the only one that rotates, so the stamp must lie
  // between them.
  const std::int64_t before = testing::NowMillis();
  ASSERT_FALSE(w.Write("x").second);
  const std::int64_t after = testing::NowMillis();
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  const std::string& name = backups[0];
  // The length must match the 31-character shape of a real backup name, whatever the date.
  ASSERT_EQ(name.size(), std::strlen("app-2025-05-21T14-03-07.250.log"));
  const auto t = BackupTime(SplitLogPath(active_), name);
  ASSERT_TRUE(t);
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);
  // Formatting the parsed time gives back the same name, so the stamp holds the exact UTC instant.
  EXPECT_EQ(name, "app-" + FormatStamp(*t) + ".log");
  EXPECT_EQ(ReadFile(logs_ + "/" + name), "0123456789");
}

TEST_F(WriterTest, RapidRotationsNeverReuseABackupName) {
  // A limit of one line rotates on every line, many times per millisecond if
  // allowed: every line must survive in its own backup.
  RotatingLogWriter w(Plain(), RotatingLogWriter::LimitInBytes{8});
  // Each "lineNNN\n" is 8 bytes. The first fits the empty file, and every later one makes 8 + 8 >
  // 8, so 30 lines leave 29 backups with the last line in the active file.
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    char line[9];
    std::snprintf(line, sizeof line, "line%03d\n", i);
    ASSERT_FALSE(w.Write(line).second);
    expected += line;
  }
  // Backups joined in name order must give the lines in write order, which holds only if every
  // rotation's name is distinct and later than the one before.
  std::string all;
  for (const std::string& b : Backups()) all += ReadFile(logs_ + "/" + b);
  all += ReadFile(active_);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(Backups().size(), 29u);
}

TEST_F(WriterTest, FirstFileIs0600LaterOnesCarryModeOwnerAndGroup) {
  const struct {
    mode_t umask;
    mode_t firstFile;
    mode_t dir;
  } cases[] = {{022, 0600, 0755}, {027, 0600, 0750}, {0277, 0400, 0500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir::RemoveTree(logs_);
    UmaskGuard mask(c.umask);
    RotatingLogWriter w(Plain(), RotatingLogWriter::LimitInBytes{10});
    ASSERT_FALSE(w.Write("first\n").second);
    EXPECT_EQ(StatOf(active_).st_mode & 07777, c.firstFile);
    EXPECT_EQ(StatOf(logs_).st_mode & 07777, c.dir);

    // The replacement takes the bits exactly, whatever the mask.
    ASSERT_EQ(::chmod(active_.c_str(), 0640), 0);
    // Only root may give a file an arbitrary owner and group, so those checks run only as root.
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(active_.c_str(), 1234, 5678), 0);
    }
    ASSERT_FALSE(w.Write("second\n").second);  // 6 + 7 > 10: rotation
    const struct stat now = StatOf(active_);
    // Under mask 0277, creation alone would leave 0400; the explicit chmod on the replacement is
    // why 0640 holds in every case.
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(now.st_uid, 1234u);
      EXPECT_EQ(now.st_gid, 5678u);
    }
    EXPECT_EQ(ReadFile(active_), "second\n");
    ASSERT_EQ(Backups().size(), 1u);
  }
}

TEST_F(WriterTest, CloseLetsTheNextLineReopenAndAppend) {
  RotatingLogWriter w(Plain());
  ASSERT_FALSE(w.Write("a\n").second);
  // A second Close with nothing open also succeeds.
  EXPECT_FALSE(w.Close());
  EXPECT_FALSE(w.Close());
  ASSERT_FALSE(w.Write("b\n").second);
  // Reopening sees 2 + 2 bytes, far below the default limit, so it appends instead of rotating and
  // no backup appears.
  EXPECT_EQ(ReadFile(active_), "a\nb\n");
  EXPECT_EQ(ListDir(logs_), std::set<std::string>{"app.log"});
}

TEST_F(WriterTest, FailuresGiveTheirTextsAndLeaveTheWriterUsable) {
  // plainfile makes a path component a regular file, and danglingdir is a link to a directory that
  // does not exist.
  WriteFile(tmp_ / "plainfile", "");
  ASSERT_EQ(::symlink((tmp_ / "missing/dir").c_str(), (tmp_ / "danglingdir").c_str()), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {tmp_ / "plainfile/app.log",
       "error getting log file info: stat " + (tmp_ / "plainfile/app.log") + ": not a directory"},
      {tmp_ / "danglingdir/app.log",
       "can't make directories for new logfile: mkdir " + (tmp_ / "danglingdir") + ": file exists"},
  };
  // For plainfile, stat fails with ENOTDIR rather than ENOENT, so no creation is tried. For
  // danglingdir, stat reports the file missing, then mkdir of the link's name meets EEXIST and the
  // stat through the link fails, so the EEXIST error is reported.
  for (const auto& c : cases) {
    RotatingLogWriter w(Settings{c.path, 0, 0, 0, true});
    const auto [n, err] = w.Write("line\n");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.Text(), c.message);
  }

  // A dangling link at the active path: the lookup says "missing" but the
  // file cannot be made. Once it is gone, the same writer recovers.
  ASSERT_EQ(::mkdir(logs_.c_str(), 0755), 0);
  // stat follows the link and reports the file missing, which also skips the rename, and the
  // O_CREAT open through the link fails because the target's directory is absent.
  ASSERT_EQ(::symlink((tmp_ / "nowhere/app.log").c_str(), active_.c_str()), 0);
  RotatingLogWriter w(Plain());
  auto [n, err] = w.Write("lost\n");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.Text(), "can't open new logfile: open " + active_ + ": no such file or directory");
  ASSERT_EQ(::unlink(active_.c_str()), 0);
  // The failed open left no file set, so this Write tries to open again and now creates the file.
  std::tie(n, err) = w.Write("kept\n");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(active_), "kept\n");
}

TEST_F(WriterTest, RotatedBackupsAreCompressedInOrderAndNothingIsLost) {
  Settings s = Plain();
  s.CompressBackups = true;
  RotatingLogWriter w(s, RotatingLogWriter::LimitInBytes{64});
  std::string expected;
  // Lines run from 9 to 27 bytes, so a 64-byte limit rotates every few lines and leaves more than
  // 20 backups.
  for (int i = 0; i < 200; ++i) {
    const std::string line = "entry " + std::to_string(i) + " " + std::string(i % 17, '.') + "\n";
    ASSERT_FALSE(w.Write(line).second);
    expected += line;
  }
  // Compression runs on the background thread; waiting lets every requested pass finish first.
  w.WaitForMaintenance();
  std::string all;
  const auto backups = Backups();
  ASSERT_GT(backups.size(), 20u);
  for (const std::string& b : backups) {
    ASSERT_TRUE(b.ends_with(".log.gz")) << b << " left uncompressed";
    const std::string plain = Gunzip(ReadFile(logs_ + "/" + b));
    EXPECT_LE(plain.size(), 64u);
    all += plain;
  }
  all += ReadFile(active_);
  // Unzipped backups in name order plus the active file give back every line in order, so
  // compression lost and reordered nothing.
  EXPECT_EQ(all, expected);
}

TEST_F(WriterTest, LeftoverBackupsAreCompressedAfterTheNextStartOthersUntouched) {
  ASSERT_EQ(::mkdir(logs_.c_str(), 0755), 0);
  const std::string leftover = "app-2020-01-01T00-00-00.000.log";
  WriteFile(logs_ + "/" + leftover, "from an earlier run\n", 0640);
  const std::map<std::string, std::string> strangers = {
      {"app-notes.log", "notes"},
      {"app-2025-05-21.log", "daily"},
      {"other-2020-01-01T00-00-00.000.log", "someone else's"},
  };
  for (const auto& [name, body] : strangers) WriteFile(logs_ + "/" + name, body);
  // A directory with a backup-shaped name must be skipped, neither compressed nor removed.
  ASSERT_EQ(::mkdir((logs_ + "/app-2021-01-01T00-00-00.000.log").c_str(), 0755), 0);

  Settings s = Plain();
  s.CompressBackups = true;
  RotatingLogWriter w(s);
  // Opening the file requests a pass, which finds the leftover from an earlier run without any
  // rotation.
  ASSERT_FALSE(w.Write("new run\n").second);
  w.WaitForMaintenance();

  EXPECT_FALSE(PathExists(logs_ + "/" + leftover));
  EXPECT_EQ(Gunzip(ReadFile(logs_ + "/" + leftover + ".gz")), "from an earlier run\n");
  // The compressed copy keeps the leftover's 0640, set explicitly rather than through the creation
  // mask.
  EXPECT_EQ(StatOf(logs_ + "/" + leftover + ".gz").st_mode & 07777, 0640u);
  for (const auto& [name, body] : strangers) EXPECT_EQ(ReadFile(logs_ + "/" + name), body) << name;
  EXPECT_TRUE(S_ISDIR(StatOf(logs_ + "/app-2021-01-01T00-00-00.000.log").st_mode));
  EXPECT_EQ(ReadFile(active_), "new run\n");
}

TEST_F(WriterTest, DestroyingTheWriterMidCompressionKeepsOneWholeCopy) {
  ASSERT_EQ(::mkdir(logs_.c_str(), 0755), 0);
  const std::string backup = logs_ + "/app-2020-01-01T00-00-00.000.log";
  std::string content;
  std::uint32_t x = 7;
  while (content.size() < 8 * 1024 * 1024) {
    // A simple recurrence makes the lines vary, so the 8 MB of content does not repeat.
    x = x * 1664525u + 1013904223u;
    content += std::to_string(x) + " filler for a slow compression\n";
  }
  WriteFile(backup, content);
  {
    Settings s = Plain();
    s.CompressBackups = true;
    RotatingLogWriter w(s);
    ASSERT_FALSE(w.Write("start\n").second);
    // Leaving the scope destroys the writer, whose Maintainer sets cancel and joins its thread,
    // possibly in the middle of the compression.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whether the pass finished or was cut short, exactly one whole copy is left.
  const bool plain = PathExists(backup);
  const bool gz = PathExists(backup + ".gz");
  // Both present or both absent would mean a duplicated or lost copy. The compressed file is
  // synced before the backup is removed, and a run cut short removes its partial file.
  EXPECT_NE(plain, gz);
  if (plain) {
    EXPECT_EQ(ReadFile(backup), content);
  } else {
    EXPECT_EQ(Gunzip(ReadFile(backup + ".gz")), content);
  }
}

// ---------------------------------------------------------------- compression

class CompressTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  UmaskGuard umask_{022};
};

TEST_F(CompressTest, OneGzipMemberWithFixedHeaderAndTheSameContent) {
  // Several read chunks of text that compresses like a log, with some noise.
  std::string content;
  std::uint32_t x = 12345;
  // Over 3 MB takes more than twelve full 256 KiB reads and a final partial one.
  while (content.size() < 3 * 1024 * 1024 + 17) {
    x = x * 1103515245u + 12345u;
    content += "2025/05/21 14:03:07 monitor " + std::to_string(x >> 8) + "\n";
  }
  const std::string backup = tmp_ / "app-2025-05-21T14-03-07.250.log";
  WriteFile(backup, content, 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(backup.c_str(), 1234, 5678), 0);
  }

  ASSERT_FALSE(CompressBackup(backup));

  EXPECT_FALSE(PathExists(backup));
  const std::string gz = ReadFile(backup + ".gz");
  // The bytes are the magic 1f 8b, method 8 (deflate), a zero flag byte, four zero mtime bytes,
  // the extra-flags byte, and then OS 255 as set in Init.
  const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
  // A 10-byte header plus the 8-byte CRC and length trailer is the least a gzip member can be.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(std::memcmp(gz.data(), header, sizeof header), 0);
  EXPECT_EQ(Gunzip(gz), content);
  const struct stat st = StatOf(backup + ".gz");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST_F(CompressTest, EmptyBackupGivesAValidEmptyMember) {
  const std::string backup = tmp_ / "app-2025-05-21T14-03-07.250.log";
  WriteFile(backup, "");
  ASSERT_FALSE(CompressBackup(backup));
  // The first read returns 0, so the stream finishes at once and still gets its header and
  // trailer.
  EXPECT_EQ(Gunzip(ReadFile(backup + ".gz")), "");
}

TEST_F(CompressTest, FailuresKeepTheBackupAndLeaveNoPartialCopy) {
  const std::string backup = tmp_ / "app-2025-05-21T14-03-07.250.log";
  const std::string gz = backup + ".gz";

  Error err = CompressBackup(backup);
  EXPECT_EQ(err.Text(), "failed to open log file: open " + backup + ": no such file or directory");

  WriteFile(backup, "keep me\n");
  const std::atomic<bool> cancel{true};
  // A cancel already set stops Deflate before its first read; the partial file is removed and the
  // backup kept.
  err = CompressBackup(backup, &cancel);
  EXPECT_EQ(err.Text(), "failed to compress log file: cancelled");
  EXPECT_EQ(ReadFile(backup), "keep me\n");
  EXPECT_FALSE(PathExists(gz));

  // A link planted under the compressed name is never followed.
  const std::string victim = tmp_ / "victim";
  WriteFile(victim, "precious");
  // O_NOFOLLOW makes the open fail on the link, so the victim is never truncated; the expected
  // text is the one CompressBackup gives when this open fails.
  ASSERT_EQ(::symlink(victim.c_str(), gz.c_str()), 0);
  err = CompressBackup(backup);
  EXPECT_EQ(err.Text(), "failed to chown compressed log file: open " + gz + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(backup), "keep me\n");
}

// ---------------------------------------------------------------- retention

TEST(Retention, ByCountAndAgeCountingABackupAndItsGzOnce) {
  // Ages run from 1 to 50 hours before now; the 2-hour backup exists in both forms and counts
  // once.
  const std::int64_t now = kSpecExampleMillis;
  // Backups by age in hours; ".gz" marks a compressed one.
  const std::vector<std::pair<std::int64_t, const char*>> layout = {
      {1, ".log.gz"}, {2, ".log"}, {2, ".log.gz"}, {3, ".log"}, {30, ".log.gz"}, {50, ".log"},
  };
  const auto nameOf = [&](std::int64_t hours, const char* suffix) {
    return "app-" + FormatStamp(now - hours * kHour) + suffix;
  };
  const struct {
    const char* what;
    int keepCount;
    int keepDays;
    bool compress;
    std::vector<std::pair<std::int64_t, const char*>> left;
  } cases[] = {
      {"nothing asked: nothing done", 0, 0, false, layout},
      {"count 2: the 2-hour backup and its gz count once", 2, 0, false, {{1, ".log.gz"}, {2, ".log"}, {2, ".log.gz"}}},
      {"count above the files: all stay", 10, 0, false, layout},
      {"one day", 0, 1, false, {{1, ".log.gz"}, {2, ".log"}, {2, ".log.gz"}, {3, ".log"}}},
      {"count 5 and two days", 5, 2, false, {{1, ".log.gz"}, {2, ".log"}, {2, ".log.gz"}, {3, ".log"}, {30, ".log.gz"}}},
      {"count 3 and compress", 3, 0, true, {{1, ".log.gz"}, {2, ".log.gz"}, {3, ".log.gz"}}},
  };
  // Sorted newest first, the ranks for ages 1, 2, 2.gz, 3, 30 and 50 are 1, 2, 2, 3, 4, 5. Count 5
  // keeps all six, and two days (48 h) then drops the 50-hour file. Count 3 with compress keeps
  // four files, then compresses the 2- and 3-hour plain ones; the 2-hour one replaces its existing
  // .gz.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // The pass must leave these alone: the active file and two names the recogniser rejects.
    const std::set<std::string> strangers = {"app.log", "app-notes.log", "app-2025-05-21.log"};
    for (const std::string& f : strangers) WriteFile(tmp / f, f);
    for (const auto& [hours, suffix] : layout) WriteFile(tmp / nameOf(hours, suffix), "x");

    MaintenanceConfig config{SplitLogPath(tmp / "app.log"), c.keepCount, c.keepDays, c.compress};
    const Error err = RunMaintenancePass(config, now);
    EXPECT_FALSE(err) << err.Text();

    std::set<std::string> want = strangers;
    for (const auto& [hours, suffix] : c.left) want.insert(nameOf(hours, suffix));
    EXPECT_EQ(ListDir(tmp.path()), want);
  }
}

TEST(Retention, UnreadableDirectoryIsReported) {
  TempDir tmp;
  const std::string dir = tmp / "gone";
  const Error err = RunMaintenancePass(MaintenanceConfig{SplitLogPath(dir + "/app.log"), 1, 0, false}, 0);
  // opendir fails on the missing directory and its error becomes the pass's failure; keepCount 1
  // stops the config from being idle.
  EXPECT_EQ(err.Text(), "can't read log file directory: open " + dir + ": no such file or directory");
}

}  // namespace
}  // namespace ostrel::rotatelog
