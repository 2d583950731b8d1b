/*
 * Tests each detection rule and the preference order of the detection table. The machine root is a
 * temporary directory and fake tools sit on PATH. Each DetectTest starts with a fresh root and
 * tool set, and Detected reports the winning id, or "none" when no rule holds.
 */
#include "servicemgr/initsystem.hpp"

#include <gtest/gtest.h>

#include "servicemgr/testing/fake_tools.hpp"

namespace ostrel::servicemgr {
namespace {

using testing::FakeTools;
using testing::MakeDirs;
using testing::TempDir;
using testing::WriteFile;

class DetectTest : public ::testing::Test {
 protected:
  std::string Detected() {
    const InitSystem* s = DetectInitSystem(Machine{root.path()});
    return s ? std::string(s->id) : "none";
  }
  TempDir root;
  FakeTools tools;  // PATH holds only the fakes and the basic utilities
};

// Traces of every system are present, yet systemd must win. The empty call list proves the initctl
// probe for upstart never ran.
TEST_F(DetectTest, SystemdDirectoryWinsWithoutProbingOthers) {
  MakeDirs(root.Sub("/run/systemd/system"));
  WriteFile(root.Sub("/sbin/upstart-udev-bridge"), "");
  WriteFile(root.Sub("/etc/inittab"), "::sysinit:/sbin/openrc sysinit\n");
  tools.Add(root.Sub("/sbin/initctl"), "initctl (upstart 1.12.1)\n", 0);
  EXPECT_EQ(Detected(), "linux-systemd");
  EXPECT_TRUE(tools.Calls().empty());
}

// The same comm file is rewritten for each case. Anything that is not "systemd" after trimming,
// including an empty file, falls through to the System V fallback.
TEST_F(DetectTest, ProcOneComm) {
  struct Case {
    std::string comm;
    std::string want;
  } cases[] = {
      {"systemd\n", "linux-systemd"},
      {" \r\nsystemd\r\n ", "linux-systemd"},
      {"systemd-journald\n", "unix-systemv"},
      {"init\n", "unix-systemv"},
      {"", "unix-systemv"},
  };
  for (const auto& c : cases) {
    WriteFile(root.Sub("/proc/1/comm"), c.comm);
    EXPECT_EQ(Detected(), c.want) << c.comm;
  }
}

TEST_F(DetectTest, UpstartByBridgeOrInitctlVersion) {
  WriteFile(root.Sub("/sbin/upstart-udev-bridge"), "");
  EXPECT_EQ(Detected(), "linux-upstart");
}

// Each case replaces the fake initctl. A failing exit or a missing "(upstart" marker rejects
// upstart, and each detection runs initctl once, giving three recorded calls.
TEST_F(DetectTest, UpstartInitctlMustSucceedAndMatch) {
  struct Case {
    std::string output;
    int code;
    std::string want;
  } cases[] = {
      {"initctl (upstart 1.12.1)\nCopyright\n", 0, "linux-upstart"},
      {"initctl (upstart 1.12.1)\n", 1, "unix-systemv"},
      {"initctl (something else)\n", 0, "unix-systemv"},
  };
  for (const auto& c : cases) {
    tools.Add(root.Sub("/sbin/initctl"), c.output, c.code);
    EXPECT_EQ(Detected(), c.want) << c.output << c.code;
  }
  EXPECT_EQ(tools.Calls().size(), 3u);
  EXPECT_EQ(tools.Calls().front(), "initctl --version");
}

TEST_F(DetectTest, OpenRCByInitOnPathOrInittab) {
  tools.Add("openrc-init");
  EXPECT_EQ(Detected(), "linux-openrc");
}

// The second case splits the match across two lines and must fail, showing the pattern cannot span
// a line break.
TEST_F(DetectTest, OpenRCInittabMatchStaysOnOneLine) {
  struct Case {
    std::string inittab;
    std::string want;
  } cases[] = {
      {"id:3:initdefault:\n::sysinit:/sbin/openrc sysinit\n", "linux-openrc"},
      {"::sysinit:/sbin/openrc\nsysinit\n", "unix-systemv"},
      {"si::sysinit:/etc/init.d/rcS\n", "unix-systemv"},
  };
  for (const auto& c : cases) {
    WriteFile(root.Sub("/etc/inittab"), c.inittab);
    EXPECT_EQ(Detected(), c.want) << c.inittab;
  }
}

// With an empty root, System V is the result. The TempDir path is absolute, so putting it first on
// PATH makes its openrc-init count; once that entry is replaced by a relative one, detection falls
// back to System V.
TEST_F(DetectTest, FallbackAndRelativePathEntriesIgnored) {
  EXPECT_EQ(Detected(), "unix-systemv");
  // openrc-init reachable only through a relative PATH entry does not count.
  TempDir cwd;
  WriteFile(cwd.Sub("openrc-init"), "#!/bin/sh\n", 0755);
  const std::string saved = getenv("PATH");
  setenv("PATH", (cwd.path() + ":" + saved).c_str(), 1);
  EXPECT_EQ(Detected(), "linux-openrc");
  setenv("PATH", ("relative-dir:" + saved).c_str(), 1);
  EXPECT_EQ(Detected(), "unix-systemv");
  // EXPECT failures do not return early, so PATH is always restored here for later tests.
  setenv("PATH", saved.c_str(), 1);
}

// Pins the table's size and order, on which the first-match preference in DetectInitSystem
// depends.
TEST(InitSystemTable, OrderOfPreference) {
  auto table = InitSystemTable();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].id, "linux-systemd");
  EXPECT_EQ(table[1].id, "linux-upstart");
  EXPECT_EQ(table[2].id, "linux-openrc");
  EXPECT_EQ(table[3].id, "unix-systemv");
}

}  // namespace
}  // namespace ostrel::servicemgr
