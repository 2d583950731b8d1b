#pragma once
// Lexical path handling: no file system access.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ostrel {

// Collapses repeated slashes, drops "." elements, removes each ".." with the
// element before it (".." right after a leading slash is dropped), drops a
// trailing slash. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// The directory part: everything before the last slash ("/" for a file in the
// root directory, "." when there is no slash).
std::string DirName(std::string_view path);

// The last element, after removing trailing slashes.
std::string BaseName(std::string_view path);

// Joins the parts with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);

// Reads the target of /proc/self/exe, strips " (deleted)"; not cleaned.
Result<std::string> ReadSelfExe();

// The cleaned absolute path of the running executable and the error of its
// lookup, fixed once at start-up.
struct ExecutablePathInfo {
  std::string path;
  Error error;
};
const ExecutablePathInfo& ExecutablePath();

}  // namespace ostrel
