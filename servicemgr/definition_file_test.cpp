/*
 * Exercises RefuseIfPresent, CreateExclusively and WriteContent against the exact error text a
 * caller would see, using real files in a scratch directory.
 */
#include "servicemgr/definition_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "servicemgr/testing/fake_tools.hpp"

namespace ostrel::servicemgr {
namespace {

using ostrel::testing::ReadFile;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;

TEST(DefinitionFile, RefusesAnythingAtThePathADanglingLinkIncluded) {
  TempDir dir;
  const std::string path = dir.Sub("x.conf");
  // An empty Error() is the success value.
  EXPECT_EQ(RefuseIfPresent(path), Error());
  // The link target is never created, so the link dangles, and RefuseIfPresent must still refuse
  // it.
  ASSERT_EQ(::symlink(dir.Sub("missing").c_str(), path.c_str()), 0);
  EXPECT_EQ(RefuseIfPresent(path), Error("Init already exists: " + path));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  WriteFile(path, "old");
  EXPECT_EQ(RefuseIfPresent(path), Error("Init already exists: " + path));
}

TEST(DefinitionFile, CreatesWithTheModeLessTheMaskAndWritesEveryByte) {
  TempDir dir;
  const std::string path = dir.Sub("x.conf");
  // With a mask of 027, the mode 0666 becomes 0666 & ~027 = 0640. The old mask is restored before
  // any assertion can return early, so later tests keep it.
  const mode_t old = ::umask(027);
  Result<UniqueFd> fd = CreateExclusively(path, 0666);
  ::umask(old);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(WriteContent(fd->get(), "line\n", path), Error());
  EXPECT_EQ(fd->Close(), 0);
  EXPECT_EQ(ReadFile(path), "line\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(DefinitionFile, NeverOpensWhatAppearedAtThePath) {
  TempDir dir;
  const std::string target = dir.Sub("target");
  WriteFile(target, "untouched");
  const std::string path = dir.Sub("x.conf");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  // O_EXCL fails with EEXIST on the link itself, so the target keeps its "untouched" content.
  EXPECT_EQ(CreateExclusively(path, 0644).error(), Error("open " + path + ": file exists"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  WriteFile(path, "old");
  EXPECT_EQ(CreateExclusively(path, 0644).error(), Error("open " + path + ": file exists"));
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(ReadFile(target), "untouched");
}

TEST(DefinitionFile, AFailedWriteNamesThePath) {
  // An fd of -1 makes write fail with EBADF, whose text follows the path.
  EXPECT_EQ(WriteContent(-1, "x", "/etc/x.conf"), Error("write /etc/x.conf: bad file descriptor"));
}

}  // namespace
}  // namespace ostrel::servicemgr
