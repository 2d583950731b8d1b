#include "servicemgr/definition_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/strings.hpp"

namespace ostrel::servicemgr {

Error RefuseIfPresent(const std::string& path) {
  struct stat st{};
  // lstat, not stat: a link is judged by itself, not by its target.
  if (::lstat(path.c_str(), &st) == 0) return Error("Init already exists: " + path);
  return Error();
}

Result<UniqueFd> CreateExclusively(const std::string& path, mode_t mode) {
  // O_EXCL alone already refuses an existing name, a link included; the
  // redundant O_NOFOLLOW states the intent where the flags are read.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Error(PathErrorText("open", path, errno));
  return fd;
}

Error WriteContent(int fd, std::string_view content, const std::string& path) {
  if (const int err = WriteAll(fd, content)) return Error(PathErrorText("write", path, err));
  return Error();
}

}  // namespace ostrel::servicemgr
