#pragma once
// A log file that rotates by size into time-stamped backups, which a
// background task compresses with gzip.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "logging/logger.hpp"
#include "rotatelog/backup.hpp"

namespace ostrel::rotatelog {

class Maintainer;

struct Settings {
  std::string LogFilePath;
  int SizeLimitMB = 0;  // 0 means 100
  int KeepCount = 0;    // 0 keeps all
  int KeepDays = 0;     // 0 keeps all
  bool CompressBackups = false;
};

class RotatingLogWriter : public logging::Writer {
 public:
  // A size limit in bytes rather than megabytes, so tests and benchmarks can
  // force many rotations without writing megabytes.
  struct LimitInBytes {
    std::int64_t bytes;
  };

  // Touches no file and starts no task.
  explicit RotatingLogWriter(Settings settings);
  RotatingLogWriter(Settings settings, LimitInBytes limit);
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;
  // Closes the file and stops the background task; a compression cut short
  // leaves its backup plain for the next run.
  ~RotatingLogWriter() override;

  std::pair<std::size_t, Error> Write(std::string_view line) override;
  Error Close();

  // Blocks until the background task has nothing queued and no pass running.
  void WaitForMaintenance();

 private:
  Error OpenExistingOrNew(std::size_t lineLen);
  Error OpenNew();
  Error Rotate();
  std::string NextBackupPath();

  const Settings settings_;
  const std::int64_t limit_;
  const LogName name_;
  const std::unique_ptr<Maintainer> maintainer_;

  std::mutex mu_;  // guards everything below
  UniqueFd file_;
  std::int64_t size_ = 0;
  std::int64_t lastBackupMillis_ = 0;
};

}  // namespace ostrel::rotatelog
