#include "project/base_dir.h"

#include <sys/stat.h>

#include "project/project_fixture.h"

namespace vex::project {
namespace {

namespace fs = std::filesystem;
using testing::WriteTestFile;

using BaseDirTest = ProjectTest;

// A committed link anywhere on the way from the working directory refuses
// the base, whether it is to be made or only looked at, and nothing is made
// where the link leads.
TEST_F(BaseDirTest, LinkOnTheWayIsNeverFollowed) {
  fs::create_directories(Path("home/.ssh"));
  fs::create_directories(Path("work/real"));
  fs::create_directory_symlink("../home", Path("work/skills"));
  fs::create_directory_symlink("../home", Path("work/real/deep"));
  WriteTestFile(Path("work/file"), "x");
  struct Case {
    std::string base, error;
  } cases[] = {
      {"skills",
       "'skills' is a symbolic link, not followed; every directory on the way to an installation must be a "
       "real directory"},
      {"./skills/.ssh",
       "'skills' is a symbolic link, not followed; every directory on the way to an installation "
       "must be a real directory"},
      {"real/deep/new",
       "'real/deep' is a symbolic link, not followed; every directory on the way to an "
       "installation must be a real directory"},
      {"file/x", "'file' is not a directory"},
  };
  for (const Case& c : cases) {
    for (bool create : {false, true}) {
      auto opened = BaseDir::Open(c.base, create);
      ASSERT_FALSE(opened.ok()) << c.base;
      EXPECT_EQ(opened.status().message(), c.error) << c.base;
    }
  }
  EXPECT_EQ(fs::directory_iterator(Path("home/.ssh")) == fs::directory_iterator(), true);
  EXPECT_FALSE(fs::exists(Path("home/new")));
}

TEST_F(BaseDirTest, MadeDirectoriesGoUnlessKept) {
  {
    auto missing = BaseDir::Open("a/b", /*create=*/false);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.status().IsNotFound()) << missing.status().message();
  }
  {
    auto made = BaseDir::Open("a/b/c", /*create=*/true);
    ASSERT_TRUE(made.ok()) << made.status().message();
    EXPECT_EQ(made->path(), "a/b/c");
    EXPECT_TRUE(fs::is_directory(Path("work/a/b/c")));
  }
  EXPECT_FALSE(fs::exists(Path("work/a")));
  {
    fs::create_directories(Path("work/a"));
    auto kept = BaseDir::Open("./a/b/", /*create=*/true);
    ASSERT_TRUE(kept.ok());
    // Something was put in: the directory is no longer empty, and stays.
    WriteTestFile(Path("work/a/b/x"), "x");
    auto other = BaseDir::Open("a/c", /*create=*/true);
    ASSERT_TRUE(other.ok());
    other->Keep();
  }
  EXPECT_TRUE(fs::exists(Path("work/a/b/x")));
  EXPECT_TRUE(fs::is_directory(Path("work/a/c")));
}

// An absolute base is the user's own path: its existing part may go through
// a link; what is made below it follows the rule.
TEST_F(BaseDirTest, AbsoluteBaseKeepsTheUsersLinks) {
  fs::create_directories(Path("real"));
  fs::create_directory_symlink(Path("real"), Path("linked"));
  auto opened = BaseDir::Open(Path("linked/skills"), /*create=*/true);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  opened->Keep();
  EXPECT_TRUE(fs::is_directory(Path("real/skills")));
  struct stat via_fd {
  }, direct{};
  ASSERT_EQ(::fstat(opened->fd(), &via_fd), 0);
  ASSERT_EQ(::stat(Path("real/skills").c_str(), &direct), 0);
  EXPECT_EQ(via_fd.st_ino, direct.st_ino);
}

}  // namespace
}  // namespace vex::project
