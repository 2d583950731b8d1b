#pragma once
// Runs an init system's tool: no shell, PATH look-up, standard input from the
// null device, standard output captured or discarded, standard error drained
// and discarded.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ostrel::servicemgr {

struct CommandResult {
  int exitCode = 0;    // 1..255 on a non-zero exit, -1 when ended by a signal
  std::string output;  // captured standard output, exactly as written
  Error error;
};

CommandResult RunExternalCommand(std::string_view program, bool captureStdout,
                                 std::span<const std::string> args);
inline CommandResult RunExternalCommand(std::string_view program, bool captureStdout,
                                        std::initializer_list<std::string> args) {
  return RunExternalCommand(program, captureStdout, std::span<const std::string>(args.begin(), args.size()));
}

// Finds an executable like a shell would, refusing empty or relative PATH
// entries. Returns the absolute (or slash-containing) path, or the reason.
Result<std::string> LookPath(std::string_view program);

}  // namespace ostrel::servicemgr
