#pragma once
// Names of the active log file's backups: building them at rotation and
// recognising them again when the maintenance task lists the directory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::rotatelog {

inline constexpr std::string_view kCompressSuffix = ".gz";

// The active file's path split into the parts that backup names reuse.
struct LogName {
  std::string dir;   // directory part of the path ("." when it has none)
  std::string stem;  // file name before its last "."
  std::string ext;   // from the last "." on; empty when the name has none
};

LogName SplitLogPath(std::string_view path);

// "2025-05-21T14-03-07.250" for a UTC instant in milliseconds since the epoch.
std::string FormatStamp(std::int64_t unixMillis);

// The instant of a timestamp in exactly the form FormatStamp writes, or
// nothing when a character is off or the date or time does not exist.
std::optional<std::int64_t> ParseStamp(std::string_view text);

// Directory, stem, "-", timestamp, extension.
std::string BackupPath(const LogName& name, std::int64_t unixMillis);

// The time in a backup's or compressed backup's file name, or nothing when
// the name is not one of them (the active file's name included).
std::optional<std::int64_t> BackupTime(const LogName& name, std::string_view fileName);

}  // namespace ostrel::rotatelog
