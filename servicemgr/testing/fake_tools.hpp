#pragma once
// Test support: a temporary machine root and fake tools placed first on PATH
// that record their arguments and answer with chosen output and exit status.

#include <string>
#include <vector>

namespace ostrel::testing {

// A fresh directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with a relative or absolute ("/etc/x") path.
  std::string Sub(const std::string& rel) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
// Creates the directory and its parents.
void MakeDirs(const std::string& path);

class FakeTools {
 public:
  // Creates <tmp>/bin and puts it first on PATH until destruction.
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& binDir() const { return bin_; }

  // A tool that records its call, prints `output` exactly and exits `code`.
  // A name with a slash is installed at that path instead of in binDir().
  void Add(const std::string& name, const std::string& output = "", int code = 0);
  // A tool that records its call and then runs `body` with /bin/sh.
  void AddScript(const std::string& name, const std::string& body);

  // Every recorded call, in order: the tool's base name and its arguments
  // joined with single blanks ("systemctl enable x.service").
  std::vector<std::string> Calls() const;
  // Monotonic seconds at which each call started, parallel to Calls().
  std::vector<double> CallTimes() const;

 private:
  TempDir dir_;
  std::string bin_;
  std::string log_;
  std::string oldPath_;
  bool hadPath_ = false;
};

}  // namespace ostrel::testing
