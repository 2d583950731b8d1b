/*
 * Builds a test sandbox: a temporary directory deleted on destruction, simple file helpers, and
 * fake command-line tools. FakeTools owns a TempDir and puts its bin directory first on PATH for
 * its lifetime. Each fake is a shell script that appends its name and arguments to calls.log and
 * its start time to calls.log.times, then runs its body. Calls() and CallTimes() read those logs
 * back in order.
 */
#include "servicemgr/testing/fake_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be writable and end with
  // exactly those six characters.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and cleanup failures are ignored.
  fs::remove_all(path_, ec);
}

std::string TempDir::Sub(const std::string& rel) const {
  // An absolute rel such as "/etc/x" is appended as is, so no slash is doubled.
  if (!rel.empty() && rel.front() == '/') return path_ + rel;
  return path_ + "/" + rel;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  MakeDirs(fs::path(path).parent_path().string());
  {
    // The stream closes at the end of its block, so the content is flushed before chmod runs.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

void MakeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

FakeTools::FakeTools() : bin_(dir_.Sub("bin")), log_(dir_.Sub("calls.log")) {
  MakeDirs(bin_);
  if (const char* p = std::getenv("PATH")) {
    hadPath_ = true;
    oldPath_ = p;
  }
  // Only the fakes and the basic utilities their scripts use.
  const std::string path = bin_ + ":/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
}

FakeTools::~FakeTools() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void FakeTools::AddScript(const std::string& name, const std::string& body) {
  const std::string target = name.find('/') != std::string::npos ? name : bin_ + "/" + name;
  const std::string script =
      "#!/bin/sh\n"
      "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> '" + log_ + "'\n"
      "cat /proc/uptime | cut -d' ' -f1 >> '" + log_ + ".times'\n" + body + "\n";
  WriteFile(target, script, 0755);
}

void FakeTools::Add(const std::string& name, const std::string& output, int code) {
  const std::string base = fs::path(name).filename().string();
  // Hashing the full name keeps two tools with the same base name at different paths from sharing
  // one output file.
  const std::string outFile = dir_.Sub("out-" + base + "-" + std::to_string(std::hash<std::string>{}(name)));
  WriteFile(outFile, output);
  AddScript(name, "cat '" + outFile + "'\nexit " + std::to_string(code));
}

std::vector<std::string> FakeTools::Calls() const {
  std::vector<std::string> calls;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::vector<double> FakeTools::CallTimes() const {
  std::vector<double> times;
  std::ifstream in(log_ + ".times");
  for (double t; in >> t;) times.push_back(t);
  return times;
}

}  // namespace ostrel::testing
