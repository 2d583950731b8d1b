#include "rotatelog/rotatelog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/strings.hpp"
#include "rotatelog/maintenance.hpp"

namespace ostrel::rotatelog {
namespace {

constexpr std::int64_t kMegabyte = 1024 * 1024;
constexpr int kDefaultSizeLimitMB = 100;

std::int64_t LimitOf(const Settings& s) {
  // A negative limit would refuse every line, and refused lines are dropped
  // unseen; it is read like 0, the default.
  const int mb = s.SizeLimitMB > 0 ? s.SizeLimitMB : kDefaultSizeLimitMB;
  return static_cast<std::int64_t>(mb) * kMegabyte;
}

MaintenanceConfig ConfigOf(const Settings& s) {
  return MaintenanceConfig{SplitLogPath(s.LogFilePath), s.KeepCount, s.KeepDays, s.CompressBackups};
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Like `mkdir -p`: missing directories are made with `mode` less the
// file-creation mask; an existing non-directory in the way is an error.
Error MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error(PathErrorText("mkdir", dir, ENOTDIR));
  }
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error(PathErrorText("mkdir", part, err));
  }
  return Error();
}

}  // namespace

RotatingLogWriter::RotatingLogWriter(Settings settings)
    : RotatingLogWriter(std::move(settings), LimitInBytes{0}) {}

RotatingLogWriter::RotatingLogWriter(Settings settings, LimitInBytes limit)
    : settings_(std::move(settings)),
      limit_(limit.bytes > 0 ? limit.bytes : LimitOf(settings_)),
      name_(SplitLogPath(settings_.LogFilePath)),
      maintainer_(std::make_unique<Maintainer>(ConfigOf(settings_))) {}

RotatingLogWriter::~RotatingLogWriter() = default;

std::pair<std::size_t, Error> RotatingLogWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<std::int64_t>(line.size());
  if (len > limit_) {
    return {0, Error("write length " + std::to_string(len) + " exceeds maximum file size " +
                     std::to_string(limit_))};
  }
  if (!file_.valid()) {
    if (Error err = OpenExistingOrNew(line.size())) return {0, std::move(err)};
  }
  if (size_ + len > limit_) {
    if (Error err = Rotate()) return {0, std::move(err)};
  }
  // One line, one write: a short write is continued so no line is torn, and
  // every byte that reached the file is counted, also on failure.
  std::size_t done = 0;
  Error err;
  while (done < line.size()) {
    const ssize_t n = ::write(file_.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error(PathErrorText("write", settings_.LogFilePath, errno));
      break;
    }
    if (n == 0) {
      err = Error(PathErrorText("write", settings_.LogFilePath, EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(done);
  return {done, std::move(err)};
}

Error RotatingLogWriter::Close() {
  std::lock_guard lock(mu_);
  if (const int e = file_.Close()) return Error(PathErrorText("close", settings_.LogFilePath, e));
  return Error();
}

void RotatingLogWriter::WaitForMaintenance() { maintainer_->WaitIdle(); }

Error RotatingLogWriter::OpenExistingOrNew(std::size_t lineLen) {
  maintainer_->Request();
  const std::string& path = settings_.LogFilePath;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return OpenNew();
    return Error("error getting log file info: " + PathErrorText("stat", path, e));
  }
  if (static_cast<std::int64_t>(st.st_size) + static_cast<std::int64_t>(lineLen) >= limit_) return Rotate();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return OpenNew();
  file_ = std::move(fd);
  size_ = static_cast<std::int64_t>(st.st_size);
  return Error();
}

Error RotatingLogWriter::OpenNew() {
  if (Error err = MakeDirs(name_.dir, 0755)) return Error("can't make directories for new logfile: " + err.message());
  const std::string& path = settings_.LogFilePath;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    const std::string backup = NextBackupPath();
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      return Error("can't rename log file: rename " + path + " " + backup + ": " + ErrnoText(errno));
    }
    // The replacement carries the old file's bits exactly (the creation mode
    // passes through the file-creation mask), its owner and its group.
    UniqueFd fresh(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fresh.valid()) return Error(PathErrorText("open", path, errno));
    if (::fchmod(fresh.get(), mode) != 0) return Error(PathErrorText("chmod", path, errno));
    if (::fchown(fresh.get(), st.st_uid, st.st_gid) != 0) return Error(PathErrorText("chown", path, errno));
    if (const int e = fresh.Close()) return Error(PathErrorText("close", path, e));
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Error("can't open new logfile: " + PathErrorText("open", path, errno));
  file_ = std::move(fd);
  size_ = 0;
  return Error();
}

Error RotatingLogWriter::Rotate() {
  if (const int e = file_.Close()) return Error(PathErrorText("close", settings_.LogFilePath, e));
  if (Error err = OpenNew()) return err;
  maintainer_->Request();
  return Error();
}

std::string RotatingLogWriter::NextBackupPath() {
  // Two rotations within one millisecond would name the same backup and the
  // second rename would overwrite the first; wait for the clock to move on.
  // A clock set back leaves older names in place, so a name already taken (or
  // whose compressed form is) moves on by a millisecond instead.
  std::int64_t now = NowMillis();
  while (now <= lastBackupMillis_ && lastBackupMillis_ - now < 10) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    now = NowMillis();
  }
  std::string path = BackupPath(name_, now);
  for (int tries = 0; tries < 1000 && (Exists(path) || Exists(path + std::string(kCompressSuffix))); ++tries) {
    path = BackupPath(name_, ++now);
  }
  lastBackupMillis_ = now;
  return path;
}

}  // namespace ostrel::rotatelog
