#include "rotatelog/compress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/fd.hpp"
#include "common/path.hpp"
#include "common/strings.hpp"
#include "rotatelog/backup.hpp"

namespace ostrel::rotatelog {
namespace {

// Large enough that system calls and zlib's per-call overhead stay small next
// to the deflate work itself, small enough to keep memory flat.
constexpr std::size_t kChunk = 256 * 1024;

class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }

  Error Init() {
    // 15 window bits plus 16 selects the gzip wrapper.
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error(std::string("deflate init: ") + (zs_.msg ? zs_.msg : "out of memory"));
    }
    ready_ = true;
    // A fixed header keeps the output a function of the content alone: no
    // name, no time, and 255 ("unknown") for the operating system.
    header_.os = 255;
    if (deflateSetHeader(&zs_, &header_) != Z_OK) return Error("deflate header: stream error");
    return Error();
  }

  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  gz_header header_{};
  bool ready_ = false;
};

Error WriteAll(int fd, const unsigned char* data, std::size_t len, const std::string& path) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(PathErrorText("write", path, errno));
    }
    if (n == 0) return Error(PathErrorText("write", path, EIO));
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return Error();
}

bool Cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// The copy through the compressor; closes `out` itself so that a failing
// close counts as a failed compression.
Error Deflate(int in, UniqueFd& out, const std::string& src, const std::string& dst,
              const std::atomic<bool>* cancel) {
  Deflater d;
  if (Error err = d.Init()) return err;
  z_stream& zs = d.stream();
  const auto inBuf = std::make_unique<unsigned char[]>(kChunk);
  const auto outBuf = std::make_unique<unsigned char[]>(kChunk);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    if (Cancelled(cancel)) return Error("cancelled");
    ssize_t n = ::read(in, inBuf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(PathErrorText("read", src, errno));
    }
    zs.next_in = inBuf.get();
    zs.avail_in = static_cast<uInt>(n);
    if (n == 0) flush = Z_FINISH;
    do {
      zs.next_out = outBuf.get();
      zs.avail_out = static_cast<uInt>(kChunk);
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return Error("deflate: stream error");
      if (Error err = WriteAll(out.get(), outBuf.get(), kChunk - zs.avail_out, dst)) return err;
    } while (zs.avail_out == 0);
  }
  if (::fsync(out.get()) != 0) return Error(PathErrorText("sync", dst, errno));
  if (const int e = out.Close()) return Error(PathErrorText("close", dst, e));
  return Error();
}

// Makes the compressed file's name durable before the backup's removal can
// be: otherwise a power cut could keep the removal and lose the new name.
Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error(PathErrorText("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Error(PathErrorText("sync", dir, errno));
  return Error();
}

}  // namespace

Error CompressBackup(const std::string& path, const std::atomic<bool>* cancel) {
  const std::string gzPath = path + std::string(kCompressSuffix);

  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Error("failed to open log file: " + PathErrorText("open", path, errno));

  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Error("failed to stat log file: " + PathErrorText("stat", path, errno));
  const mode_t perm = st.st_mode & 0777;

  // Never follow a link planted under the compressed name: the task may run
  // as root and would otherwise truncate whatever the link points at.
  UniqueFd out(::open(gzPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm));
  if (!out.valid()) {
    return Error("failed to chown compressed log file: " + PathErrorText("open", gzPath, errno));
  }
  // The mode argument passes through the file-creation mask; the compressed
  // copy carries the backup's bits exactly, like its owner and group.
  const char* failedOp = nullptr;
  int failedErrno = 0;
  if (::fchmod(out.get(), perm) != 0) {
    failedOp = "chmod";
    failedErrno = errno;
  } else if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    failedOp = "chown";
    failedErrno = errno;
  }
  if (failedOp != nullptr) {
    out.reset();
    ::unlink(gzPath.c_str());
    return Error("failed to chown compressed log file: " + PathErrorText(failedOp, gzPath, failedErrno));
  }

  Error err = Deflate(in.get(), out, path, gzPath, cancel);
  if (!err) {
    if (const int e = in.Close()) err = Error(PathErrorText("close", path, e));
  }
  if (!err) err = SyncDir(DirName(gzPath));
  if (!err && ::unlink(path.c_str()) != 0) err = Error(PathErrorText("remove", path, errno));
  if (err) {
    out.reset();
    ::unlink(gzPath.c_str());
    return Error("failed to compress log file: " + err.message());
  }
  return Error();
}

}  // namespace ostrel::rotatelog
