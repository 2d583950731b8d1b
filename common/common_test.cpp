/*
 * Unit tests for the shared helpers: path cleaning and splitting, message quoting, error values,
 * WriteAll over descriptors and the executable's own path, each checked against exact strings or
 * errno values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/path.hpp"
#include "common/strings.hpp"

namespace ostrel {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/a/b/", "/a/b"},
      {"a/../..", ".."},
      {"./a", "a"},
      {"a/b/../../c/", "c"},
      {"/opt/app/prog (x)", "/opt/app/prog (x)"},
  };
  // A rooted path never keeps "..", so "/a/b/../../.." pops b and a and then drops the last one,
  // giving "/"; an unrooted one keeps the surplus, so "a/../.." leaves "..".
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathParts, DirNameBaseNameJoin) {
  EXPECT_EQ(DirName("/opt/app/prog"), "/opt/app");
  EXPECT_EQ(DirName("/prog"), "/");
  EXPECT_EQ(DirName("prog"), ".");
  EXPECT_EQ(BaseName("/opt/app/prog"), "prog");
  EXPECT_EQ(BaseName("/opt/app/"), "app");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(JoinPath("/opt/svc", "logs/app.log"), "/opt/svc/logs/app.log");
  // The second part is appended and the whole is then cleaned, so its ".." climbs out of the
  // first: "/opt/svc/" with "../x" gives "/opt/x".
  EXPECT_EQ(JoinPath("/opt/svc/", "../x"), "/opt/x");
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(Quote("../x"), "\"../x\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // A line feed in a hostile value must not split a log line.
  EXPECT_EQ(Quote("a\nb\tc\x01"), "\"a\\nb\\tc\\x01\"");
}

TEST(Errors, ValueSemantics) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "<nil>");
  Error e("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "boom");
  Result<int> r = 7;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 7);
  Result<int> f = Error("bad");
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "bad");
  // The C library's reason is lower-cased at its first letter and follows "<op> <path>: ".
  EXPECT_EQ(PathErrorText("open", "/x", ENOENT), "open /x: no such file or directory");
}

TEST(WriteAll, DeliversEveryByteThroughAPipeLargerThanItsBuffer) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  std::string data;
  // At least 1 << 20 bytes of distinct numbered lines, so a lost or repeated chunk shows up in the
  // final comparison.
  for (int i = 0; data.size() < (1u << 20); ++i) data += std::to_string(i) + "\n";
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(WriteAll(writeEnd.get(), data), 0);
  // Closing the write end gives the reader end of file; without it read() would block and join()
  // would never return.
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(received, data);
}

TEST(WriteAll, ReportsTheErrnoOfAFailedWrite) {
  // write() on -1 fails with EBADF, which is not EINTR, so WriteAll returns it at once.
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  // Nothing to write is no write at all, so even a bad descriptor passes.
  EXPECT_EQ(WriteAll(-1, ""), 0);
}

TEST(ExecutablePath, IsCleanAbsoluteSelf) {
  const auto& exe = ExecutablePath();
  ASSERT_FALSE(exe.error) << exe.error.message();
  EXPECT_EQ(exe.path.front(), '/');
  EXPECT_EQ(exe.path, CleanPath(exe.path));
  // The expected name is this test program's own file name.
  EXPECT_EQ(BaseName(exe.path), "ostrel_common_test");
}

}  // namespace
}  // namespace ostrel
