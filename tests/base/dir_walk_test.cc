// The one tree walk the validator and the packer share: its order, what it
// skips, that it never follows a link, and how it stops.
#include "base/dir_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/process.h"

namespace vex::base {
namespace {

namespace fs = std::filesystem;
using testing::WriteTestFile;

class DirWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("vex-walk-test-");
    ASSERT_TRUE(dir.ok());
    tmp_.emplace(std::move(*dir));
    root_ = tmp_->path() + "/skill";
    WriteTestFile(root_ + "/b.txt", "b");
    WriteTestFile(root_ + "/a/z.txt", "z");
    WriteTestFile(root_ + "/a/.git/HEAD", "ref");
    WriteTestFile(root_ + "/.git/config", "x");
    WriteTestFile(root_ + "/B", "upper case sorts first");
    WriteTestFile(tmp_->path() + "/outside/secret", "s");
    fs::create_symlink(tmp_->path() + "/outside", root_ + "/link");
  }

  // "rel kind" for each visited entry.
  std::vector<std::string> Visit(const TreeWalkOptions& options, Status* st) {
    std::vector<std::string> seen;
    *st = WalkTree(root_, options, [&](const TreeEntry& e) {
      const char* kind = S_ISDIR(e.st.st_mode) ? "dir" : S_ISLNK(e.st.st_mode) ? "link" : "file";
      EXPECT_EQ(e.path, e.rel == "." ? root_ : root_ + "/" + e.rel);
      seen.push_back(e.rel + " " + kind);
      return Status::OK();
    });
    return seen;
  }

  std::optional<TempDir> tmp_;
  std::string root_;
};

TEST_F(DirWalkTest, ByteOrderDirectoriesFirstGitSkippedLinksNotFollowed) {
  Status st;
  EXPECT_EQ(Visit(TreeWalkOptions{}, &st),
            (std::vector<std::string>{"B file", "a dir", "a/z.txt file", "b.txt file", "link link"}));
  EXPECT_TRUE(st.ok()) << st.message();

  TreeWalkOptions with_root;
  with_root.visit_root = true;
  EXPECT_EQ(Visit(with_root, &st).front(), ". dir");
}

TEST_F(DirWalkTest, RootNamedLikeTheSkippedDirectoryIsSkippedWhenVisited) {
  root_ = tmp_->path() + "/skill/.git";
  TreeWalkOptions with_root;
  with_root.visit_root = true;
  Status st;
  EXPECT_TRUE(Visit(with_root, &st).empty());
  EXPECT_TRUE(st.ok());
}

TEST_F(DirWalkTest, VisitorErrorAndUnlistableDirectoryEndTheWalk) {
  int calls = 0;
  Status st = WalkTree(root_, TreeWalkOptions{}, [&](const TreeEntry&) {
    ++calls;
    return Status::Invalid("stop here");
  });
  EXPECT_EQ(st.message(), "stop here");
  EXPECT_EQ(calls, 1);

  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  ASSERT_EQ(::chmod((root_ + "/a").c_str(), 0), 0);
  st = WalkTree(root_, TreeWalkOptions{}, [](const TreeEntry&) { return Status::OK(); });
  ::chmod((root_ + "/a").c_str(), 0755);
  EXPECT_EQ(st.message(), "open " + root_ + "/a: permission denied");
}

TEST_F(DirWalkTest, MissingRoot) {
  Status st = ListDirSorted(tmp_->path() + "/nope").status();
  EXPECT_EQ(st.message(), "open " + tmp_->path() + "/nope: no such file or directory");
}

}  // namespace
}  // namespace vex::base
