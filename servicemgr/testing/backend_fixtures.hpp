#pragma once
// Test support shared by the init-system backends' tests: every backend is
// checked against the same program definition and the same golden files.
// Header-only because Golden() needs the including test's OSTREL_TESTDATA.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "common/error.hpp"
#include "common/strings.hpp"
#include "servicemgr/service.hpp"
#include "servicemgr/testing/fake_tools.hpp"

namespace ostrel {
// Readable failures for error comparisons.
inline void PrintTo(const Error& error, std::ostream* os) {
  *os << (error ? "error " + Quote(error.message()) : "no error");
}
}  // namespace ostrel

namespace ostrel::testing {

// The backends under test never call back into their handler.
struct NullHandler : servicemgr::ServiceHandler {
  Error Start(servicemgr::ServiceManager&) override { return Error(); }
  Error Stop(servicemgr::ServiceManager&) override { return Error(); }
};

// Sets the file-creation mask for one scope, since the definition files'
// modes depend on it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The definition the control command builds for quorvel001, with the
// executable fixed so that the written files do not depend on where the test
// binary lives.
inline servicemgr::ServiceDefinition ProgramDefinition() {
  servicemgr::ServiceDefinition d;
  d.name = "quorvel001";
  d.displayName = "quorvel001 service";
  d.description = "quorvel001 service";
  d.arguments = {"run"};
  d.executable = "/opt/app/prog";
  d.workingDirectory = "/opt/app";
  d.option.Set("LimitNOFILE", std::int64_t{1048576});
  d.envVars = {{"SERVICE_NAME", "quorvel001"}};
  return d;
}

#ifdef OSTREL_TESTDATA
// A golden file's bytes; a missing file fails the test by name instead of
// only as a difference from the empty text.
inline std::string Golden(const std::string& name) {
  const std::string path = std::string(OSTREL_TESTDATA) + "/" + name;
  std::string content = ReadFile(path);
  EXPECT_FALSE(content.empty()) << "missing golden file " << path;
  return content;
}
#endif

// lstat: a dangling symbolic link is something at the path too.
inline bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The permission bits of what the path leads to.
inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace ostrel::testing
