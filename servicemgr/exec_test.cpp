/*
 * Tests RunExternalCommand against fake tools that FakeTools puts on PATH. The cases cover how
 * exit codes and signals become the exit code and error message, and refusing tools that are
 * missing or found only through the current directory. They also check that large output on either
 * stream and background children left holding the pipes do not block the call. One test changes
 * the working directory and PATH, and restores both before it returns.
 */
#include "servicemgr/exec.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "servicemgr/testing/fake_tools.hpp"

namespace ostrel::servicemgr {
namespace {

using testing::FakeTools;

// Each case rewrites the same fake tool with new output and a new exit code. The error message is
// empty only for exit 0, and the case with trailing blanks shows the captured output is returned
// untrimmed.
TEST(RunExternalCommand, ExitCodesAndOutput) {
  FakeTools tools;
  struct Case {
    int code;
    std::string output;
    std::string error;
  } cases[] = {
      {0, "active\n", ""},
      {0, "", ""},
      {3, "inactive\n  trailing  ", "exit status 3"},
      {255, "x", "exit status 255"},
  };
  for (const auto& c : cases) {
    tools.Add("tool", c.output, c.code);
    CommandResult r = RunExternalCommand("tool", true, {"is-active", "a b"});
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(static_cast<bool>(r.error), c.code != 0);
  }
  // Arguments arrive as a list, blanks and all.
  EXPECT_EQ(tools.Calls().back(), "tool is-active a b");
}

// With captureStdout false, whatever the tool writes is discarded, so output stays empty and there
// is no error even though the tool printed text.
TEST(RunExternalCommand, UncapturedOutputIsEmpty) {
  FakeTools tools;
  tools.Add("tool", "noise", 0);
  CommandResult r = RunExternalCommand("tool", false, {});
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(r.error);
}

// Each script kills its own shell ($$), so the process ends by a signal rather than an exit.
// exitCode becomes -1 and the message names the signal, whether or not output was captured.
TEST(RunExternalCommand, Signals) {
  FakeTools tools;
  tools.AddScript("killed", "kill -KILL $$");
  tools.AddScript("terminated", "kill -TERM $$");
  CommandResult k = RunExternalCommand("killed", true, {});
  EXPECT_EQ(k.exitCode, -1);
  EXPECT_EQ(k.error.message(), "signal: killed");
  CommandResult t = RunExternalCommand("terminated", false, {});
  EXPECT_EQ(t.exitCode, -1);
  EXPECT_EQ(t.error.message(), "signal: terminated");
}

// A tool absent from PATH fails before it starts, and exitCode keeps its default 0. Callers must
// therefore test error, not exitCode, to see a failure.
TEST(RunExternalCommand, MissingAndRelativeTools) {
  FakeTools tools;
  CommandResult r = RunExternalCommand("systemctl-nosuch", true, {"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error.message(),
            "\"systemctl-nosuch\" failed: exec: \"systemctl-nosuch\": executable file not found in $PATH");

  // A tool that only the current directory supplies is never run.
  testing::TempDir cwdDir;
  testing::WriteFile(cwdDir.Sub("systemctl"), "#!/bin/sh\ntouch ran\n", 0755);
  // Saved so the working directory can be restored once the loop is done.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwdDir.path().c_str()), 0);
  const std::string saved = getenv("PATH");
  // Each PATH value could reach systemctl only through the current directory. The values are an
  // empty PATH, '.', a missing relative entry followed by '.', and an empty entry before an
  // absolute one.
  for (const char* path : {"", ".", "bin-nosuch:.", ":/nonexistent"}) {
    setenv("PATH", path, 1);
    CommandResult rel = RunExternalCommand("systemctl", false, {});
    EXPECT_EQ(rel.error.message(),
              "\"systemctl\" failed: exec: \"systemctl\": cannot run executable found relative to current directory")
        << "PATH=" << path;
  }
  setenv("PATH", saved.c_str(), 1);
  // The fake script would create 'ran' in the working directory if it ever ran, so its absence
  // shows none of the four attempts executed it.
  EXPECT_EQ(access("ran", F_OK), -1);
  ASSERT_EQ(chdir(old), 0);
}

// A program name containing a slash is used as given, with no PATH search. A missing file reports
// the operating system's no-such-file error, again with exitCode 0.
TEST(RunExternalCommand, AbsolutePathNeedsNoLookup) {
  FakeTools tools;
  testing::TempDir root;
  tools.Add(root.Sub("/sbin/initctl"), "initctl (upstart 1.12.1)\n", 0);
  CommandResult r = RunExternalCommand(root.Sub("/sbin/initctl"), true, {"--version"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "initctl (upstart 1.12.1)\n");
  CommandResult missing = RunExternalCommand(root.Sub("/sbin/nosuch"), true, {});
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_NE(missing.error.message().find("no such file or directory"), std::string::npos);
}

// The tool would block on a full standard-error pipe unless that stream is drained while standard
// output is read. Both the 'done' answer and exit status 4 must still arrive.
TEST(RunExternalCommand, ChattyStderrNeverStalls) {
  FakeTools tools;
  // 8 MiB on standard error, far beyond a pipe's buffer, then a short answer.
  tools.AddScript("chatty", "head -c 8388608 /dev/zero >&2\nprintf done\nhead -c 8388608 /dev/zero >&2\nexit 4");
  CommandResult r = RunExternalCommand("chatty", true, {});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.output, "done");
  EXPECT_EQ(r.error.message(), "exit status 4");
}

// Three million bytes exceed any pipe buffer, so output must be collected while the tool runs. The
// `cat` line finishes only because standard input is at end of file.
TEST(RunExternalCommand, LargeOutputAndNullStdin) {
  FakeTools tools;
  // `cat` without arguments copies standard input: the null device ends it at once.
  tools.AddScript("reader", "cat\nhead -c 3000000 /dev/zero | tr '\\0' x");
  CommandResult r = RunExternalCommand("reader", true, {});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, std::string(3000000, 'x'));
}

// The background sleep inherits both pipes and holds them for 20 seconds. The call must return
// when the tool itself exits, well under 10 seconds, instead of waiting for end of file on the
// pipes.
TEST(RunExternalCommand, DaemonHoldingPipesDoesNotHang) {
  FakeTools tools;
  // The tool leaves a child behind that keeps both pipes open.
  tools.AddScript("starter", "sleep 20 &\necho started\nexit 0");
  const auto begin = std::chrono::steady_clock::now();
  CommandResult r = RunExternalCommand("starter", true, {});
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ostrel::servicemgr
