#include <gtest/gtest.h>

#include "common/error.hpp"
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
  EXPECT_EQ(PathErrorText("open", "/x", ENOENT), "open /x: no such file or directory");
}

TEST(ExecutablePath, IsCleanAbsoluteSelf) {
  const auto& exe = ExecutablePath();
  ASSERT_FALSE(exe.error) << exe.error.message();
  EXPECT_EQ(exe.path.front(), '/');
  EXPECT_EQ(exe.path, CleanPath(exe.path));
  EXPECT_EQ(BaseName(exe.path), "ostrel_common_test");
}

}  // namespace
}  // namespace ostrel
