#pragma once
// The process-wide logger: one line per message, written in one piece under
// its own lock, to standard error or to a writer set at run time.

#include <cstddef>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace ostrel::logging {

enum Flag : int {
  kDate = 1,
  kTime = 2,
  kShortFile = 16,
  kStdFlags = kDate | kTime,
};

// A destination for whole log lines.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one complete line; returns bytes written and the failure, if any.
  virtual std::pair<std::size_t, Error> Write(std::string_view line) = 0;
};

// nullptr restores standard error.
void SetOutput(std::shared_ptr<Writer> writer);
void SetFlags(int flags);
int Flags();

// Builds the line (prefix, message, line feed) without writing it.
std::string FormatLine(int flags, std::string_view message, const std::source_location& loc);

// Writes one log line; the result of the write is dropped.
void Print(std::string_view message, std::source_location loc = std::source_location::current());

// Writes the line, then ends the process at once with exit status 1.
// Standard output is flushed first so nothing already printed is lost.
[[noreturn]] void Fatal(std::string_view message,
                        std::source_location loc = std::source_location::current());

}  // namespace ostrel::logging
