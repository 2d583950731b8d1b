/*
 * Lexical path handling plus one system lookup: CleanPath normalises a path element by element and
 * JoinPath and ExecutablePath both end in it, while ReadSelfExe resolves /proc/self/exe and
 * ExecutablePath keeps its cleaned result or error once per process.
 */
#include "common/path.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "common/strings.hpp"

namespace ostrel {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Each pass skips a run of slashes and then takes the next element, so repeated and trailing
  // slashes yield empty elements that are dropped below.
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it unless that is itself a kept ".."; at the root it is
      // dropped, elsewhere it is kept, so "../.." stays "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Only an unrooted path with no elements left is empty here; a rooted one already holds "/".
  if (out.empty()) return ".";
  return out;
}

std::string DirName(std::string_view path) {
  const auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto pos = path.rfind('/');
  // A lone "/", including a slash-only path reduced to it, is returned whole rather than as the
  // empty text after it.
  if (pos == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(pos + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

Result<std::string> ReadSelfExe() {
  static constexpr std::string_view kLink = "/proc/self/exe";
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(kLink.data(), buf.data(), buf.size());
    if (n < 0) return Error(PathErrorText("readlink", kLink, errno));
    // readlink adds no terminator and truncates silently, so a result that fills the whole buffer
    // may be cut; the buffer is then doubled and the link read again.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  static constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends " (deleted)" to the link target once the running file has been unlinked.
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

const ExecutablePathInfo& ExecutablePath() {
  static const ExecutablePathInfo info = [] {
    ExecutablePathInfo i;
    auto target = ReadSelfExe();
    if (target.ok()) {
      i.path = CleanPath(target.value());
    } else {
      i.error = target.error();
    }
    return i;
  }();
  return info;
}

}  // namespace ostrel
