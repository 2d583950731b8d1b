/*
 * Runs retention and compression over a log file's backups and drives these passes from one
 * background thread. A pass lists the directory for names that carry a backup stamp and sorts them
 * newest first. It then drops files beyond the kept count, then those older than the kept days,
 * and compresses the plain ones left. Maintainer shares pending_, running_ and stopping_ under mu_
 * with its thread: Request sets pending_, Run clears it before each pass, and the destructor sets
 * stopping_ and cancel_ before joining.
 */
#include "rotatelog/maintenance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/path.hpp"
#include "common/strings.hpp"
#include "rotatelog/compress.hpp"

namespace ostrel::rotatelog {
namespace {

struct BackupFile {
  std::string name;
  // Milliseconds since the epoch, parsed from the name's stamp; this is the sort key.
  std::int64_t millis;
};

class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;
  ~DirCloser() {
    if (d_) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

Result<std::vector<BackupFile>> ListBackups(const LogName& name) {
  DirCloser dir(::opendir(name.dir.c_str()));
  if (!dir.get()) return Error(PathErrorText("open", name.dir, errno));
  std::vector<BackupFile> found;
  for (;;) {
    // readdir signals both the end and an error by returning null, so errno is cleared first to
    // tell the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return Error(PathErrorText("readdirent", name.dir, errno));
      break;
    }
    const auto t = BackupTime(name, e->d_name);
    if (!t) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems report no type. Then fstatat decides without following links, and a failed
    // lookup counts as not a directory, so the entry is kept.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // Directories with a backup-shaped name are skipped, so neither removal nor compression
    // touches them.
    if (!isDir) found.push_back({e->d_name, *t});
  }
  // Newest first; a backup sorts right before its compressed form.
  std::sort(found.begin(), found.end(), [](const BackupFile& a, const BackupFile& b) {
    return a.millis != b.millis ? a.millis > b.millis : a.name < b.name;
  });
  return found;
}

// Maps a compressed name to its plain form, so both forms share one rank key.
std::string_view WithoutGz(std::string_view name) {
  if (name.ends_with(kCompressSuffix)) name.remove_suffix(kCompressSuffix.size());
  return name;
}

}  // namespace

Error RunMaintenancePass(const MaintenanceConfig& config, std::int64_t nowMillis,
                         const std::atomic<bool>* cancel) {
  // An idle config returns before the directory is opened, so a missing directory is then not
  // reported.
  if (config.Idle()) return Error();
  auto listed = ListBackups(config.name);
  if (!listed.ok()) return Error("can't read log file directory: " + listed.error().message());
  std::vector<BackupFile> files = std::move(listed.value());

  std::vector<std::string> remove;
  // Only with more files than keepCount can a rank exceed it; a count of 0 or less keeps all.
  if (config.keepCount > 0 && files.size() > static_cast<std::size_t>(config.keepCount)) {
    // Rank each distinct backup by first appearance, newest first, so a plain
    // backup and its ".gz" share one rank.
    std::unordered_map<std::string_view, std::size_t> rank;
    std::vector<BackupFile> kept;
    for (const BackupFile& f : files) {
      // The new rank is computed before insertion, so each new stem gets the next number and a
      // repeated one keeps its first. With 1h.gz, 2h.log, 2h.log.gz, 3h.log and keepCount 2, the
      // ranks are 1, 2, 2, 3 and only the 3h file goes. The keys view names in files, which stays
      // untouched until after the loop.
      const auto [it, inserted] = rank.try_emplace(WithoutGz(f.name), rank.size() + 1);
      if (it->second > static_cast<std::size_t>(config.keepCount)) {
        remove.push_back(f.name);
      } else {
        kept.push_back(f);
      }
    }
    files = std::move(kept);
  }
  if (config.keepDays > 0) {
    // With keepDays 1 the cutoff is nowMillis minus 86,400,000; a file exactly at the cutoff stays
    // because the test is strict.
    const std::int64_t cutoff = nowMillis - static_cast<std::int64_t>(config.keepDays) * 24 * 3600 * 1000;
    std::vector<BackupFile> kept;
    for (BackupFile& f : files) {
      if (f.millis < cutoff) {
        remove.push_back(std::move(f.name));
      } else {
        kept.push_back(std::move(f));
      }
    }
    files = std::move(kept);
  }
  std::vector<std::string> compress;
  if (config.compress) {
    for (const BackupFile& f : files) {
      // Only files still listed after both filters are candidates, so nothing about to be removed
      // is compressed.
      if (!f.name.ends_with(kCompressSuffix)) compress.push_back(f.name);
    }
  }

  Error first;
  for (const std::string& f : remove) {
    // Cancellation stops before the next file and returns the first error so far, or none.
    if (cancel && cancel->load()) return first;
    const std::string path = JoinPath(config.name.dir, f);
    // Every removal is attempted; only the first failure is kept.
    if (::unlink(path.c_str()) != 0 && !first) first = Error(PathErrorText("remove", path, errno));
  }
  for (const std::string& f : compress) {
    if (cancel && cancel->load()) return first;
    Error err = CompressBackup(JoinPath(config.name.dir, f), cancel);
    if (err && !first) first = std::move(err);
  }
  return first;
}

Maintainer::Maintainer(MaintenanceConfig config) : config_(std::move(config)) {}

Maintainer::~Maintainer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    pending_ = false;
  }
  cancel_.store(true);
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Maintainer::Request() {
  // With nothing to retain or compress a pass does nothing, so no task is
  // started for it.
  if (config_.Idle()) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // The thread starts on the first non-idle request, so a writer that never opens its file never
  // has one.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: this request is dropped like any failed pass,
      // and the next request tries again.
      return;
    }
  }
  if (pending_) return;
  pending_ = true;
  cv_.notify_all();
}

void Maintainer::WaitIdle() {
  std::unique_lock lock(mu_);
  // Returns at once when the thread was never started, since both flags are then false; stopping_
  // releases waiters once the destructor runs.
  cv_.wait(lock, [this] { return stopping_ || (!pending_ && !running_); });
}

void Maintainer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) return;
    // Clearing pending_ before the pass rather than after lets a request made during the pass
    // queue another, and that one will see its changes.
    pending_ = false;
    running_ = true;
    lock.unlock();
    // The time is read for each pass, so keepDays counts from the start of that pass.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Nobody waits for a pass: a failure leaves its backups for the next one.
    (void)RunMaintenancePass(config_, now, &cancel_);
    lock.lock();
    // Waking every waiter here is what lets WaitIdle return once no further request waits.
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace ostrel::rotatelog
