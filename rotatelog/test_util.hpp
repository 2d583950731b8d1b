/*
 * A TempDir builds a unique scratch directory with mkdtemp and deletes the whole tree when it goes
 * out of scope, and tests build paths inside it with operator/. A UmaskGuard fixes the creation
 * mask for its own lifetime. The free functions throw std::runtime_error when the file system
 * refuses them, except ListDir and PathExists, which report an absent path as a plain answer.
 * Gunzip rejects compressed data that is not exactly one complete gzip member, and NowMillis reads
 * the wall clock.
 */
#pragma once
// Helpers shared by the rotating log tests: a scratch directory, whole-file
// reads and writes, and a strict gzip reader.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "common/fd.hpp"

namespace ostrel::rotatelog::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR falls back to /tmp like an unset one. mkdtemp rewrites the six X's in place,
    // which is why a mutable buffer is passed.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-rotatelog-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removal errors are ignored, so a destructor never throws.
  ~TempDir() { RemoveTree(path_); }

  const std::string& path() const { return path_; }
  // For example, dir / "a.log" yields "<path>/a.log" without checking that the file exists.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  static void RemoveTree(const std::string& path) {
    struct stat st {};
    // lstat means a symbolic link inside the tree is unlinked itself and never followed into its
    // target. A path that is already gone returns quietly.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      if (DIR* d = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(d)) {
          const std::string n = e->d_name;
          if (n != "." && n != "..") RemoveTree(path + "/" + n);
        }
        ::closedir(d);
      }
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }

 private:
  std::string path_;
};

// Sets the file-creation mask for one test and restores it afterwards.
class UmaskGuard {
 public:
  // umask returns the previous mask, captured here so the destructor can restore it.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

inline std::string ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads repeat until read returns 0, because a short read does not mean the end of the file.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) throw std::runtime_error("cannot read " + path);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) throw std::runtime_error("cannot create " + path);
  // A single write is attempted, and a partial write counts as a failure instead of being retried.
  if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("cannot write " + path);
  }
}

inline std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A missing or unreadable directory gives an empty set, the same as an empty directory. The set
  // is sorted, so comparisons do not depend on readdir order.
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  ::closedir(d);
  return names;
}

inline bool PathExists(const std::string& path) {
  struct stat st {};
  // With lstat, a dangling symbolic link counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st;
}

// Decompresses exactly one gzip member that must fill the whole input.
inline std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // A windowBits of 15 allows the full 32 KiB window, and adding 16 accepts only the gzip wrapper,
  // not zlib or raw deflate.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Z_BUF_ERROR with no input left means the data ended before the stream did. Breaking out lets
    // the check below report it as truncated.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // avail_in is saved before inflateEnd. Any bytes left after Z_STREAM_END are a second member or
  // trailing data, and both are rejected.
  const uInt left = zs.avail_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("truncated or corrupt gzip stream");
  if (left != 0) throw std::runtime_error("bytes after the gzip member");
  return out;
}

inline std::int64_t NowMillis() {
  // system_clock is wall time and can jump, unlike steady_clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ostrel::rotatelog::testing
