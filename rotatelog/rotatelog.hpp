#pragma once
// A log file that rotates by size into time-stamped backups, which a
// background task compresses with gzip.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "logging/logger.hpp"

namespace ostrel::rotatelog {

struct Settings {
  std::string LogFilePath;
  int SizeLimitMB = 0;  // 0 means 100
  int KeepCount = 0;    // 0 keeps all
  int KeepDays = 0;     // 0 keeps all
  bool CompressBackups = false;
};

class RotatingLogWriter : public logging::Writer {
 public:
  explicit RotatingLogWriter(Settings settings);
  ~RotatingLogWriter() override;

  std::pair<std::size_t, Error> Write(std::string_view line) override;
  Error Close();
};

}  // namespace ostrel::rotatelog
