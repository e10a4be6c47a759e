// Tree operations that hostile or very deep trees cannot turn against the
// caller: removal that never follows a link and needs no descriptor per
// level, and the directory chain used by extraction and merging.
#include "base/tree.h"

#include <fcntl.h>
#include <sys/resource.h>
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

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("vex-tree-test-");
    ASSERT_TRUE(dir.ok());
    tmp_ = std::make_unique<TempDir>(std::move(*dir));
    root_ = tmp_->path() + "/root";
    outside_ = tmp_->path() + "/outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    WriteTestFile(outside_ + "/keep.txt", "keep");
  }

  // Limits this test process to a few descriptors: each test runs in a
  // process of its own.
  static void LimitDescriptors(rlim_t n) {
    struct rlimit lim {
      n, n
    };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }

  std::unique_ptr<TempDir> tmp_;
  std::string root_, outside_;
};

TEST_F(TreeTest, RemoveTreeTakesEverythingAndFollowsNoLink) {
  WriteTestFile(root_ + "/a/b/c.txt", "c");
  WriteTestFile(root_ + "/top.txt", "t");
  fs::create_directory_symlink(outside_, root_ + "/a/link-to-outside");
  fs::create_symlink(outside_ + "/keep.txt", root_ + "/file-link");
  ASSERT_EQ(::mkfifo((root_ + "/a/fifo").c_str(), 0644), 0);
  fs::create_directories(root_ + "/ro/inner");
  WriteTestFile(root_ + "/ro/inner/x", "x");
  ::chmod((root_ + "/ro/inner").c_str(), 0555);
  ::chmod((root_ + "/ro").c_str(), 0);

  Status st = RemoveTree(root_);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(ReadFile(outside_ + "/keep.txt").value(), "keep");
}

TEST_F(TreeTest, RemoveTreeOfALinkRemovesOnlyTheLink) {
  fs::create_directory_symlink(outside_, tmp_->path() + "/link");
  ASSERT_TRUE(RemoveTree(tmp_->path() + "/link").ok());
  EXPECT_FALSE(fs::exists(tmp_->path() + "/link"));
  EXPECT_EQ(ReadFile(outside_ + "/keep.txt").value(), "keep");
}

TEST_F(TreeTest, RemoveTreeOfNothingOrOfAFile) {
  EXPECT_TRUE(RemoveTree(root_ + "/missing").ok());
  EXPECT_TRUE(RemoveTree(tmp_->path() + "/no/such/parent/x").ok());
  WriteTestFile(root_ + "/f", "f");
  EXPECT_TRUE(RemoveTree(root_ + "/f").ok());
  EXPECT_FALSE(fs::exists(root_ + "/f"));
  EXPECT_EQ(RemoveTree(std::string("ro\0ot", 5)).message(), "remove \"ro\\x00ot\": invalid argument");
}

// Thousands of levels with a handful of descriptors: the chain keeps only
// its deepest levels open and removal moves directories up instead of
// descending.
TEST_F(TreeTest, DeepTreesUnderAFewDescriptors) {
  constexpr int kDepth = 5000;
  LimitDescriptors(DirChain::kMaxOpen + 16);
  UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root.valid());
  {
    DirChain chain(root.get(), root_, /*create=*/true);
    for (int i = 0; i < kDepth; ++i) {
      Status st = chain.Push(i % 2 == 0 ? "d" : "e");
      ASSERT_TRUE(st.ok()) << i << ": " << st.message();
    }
    ASSERT_EQ(chain.Depth(), static_cast<size_t>(kDepth));
    // A file at the bottom, then one at every 500th level on the way up.
    for (int i = kDepth; i > 0; --i) {
      if (i % 500 == 0) {
        UniqueFd f(::openat(chain.Current(), "f", O_WRONLY | O_CREAT | O_EXCL, 0644));
        ASSERT_TRUE(f.valid()) << i;
      }
      ASSERT_TRUE(chain.Pop().ok()) << i;
    }
    EXPECT_EQ(chain.Depth(), 0u);
  }
  Status st = RemoveTree(root_);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(TreeTest, ChainOpensNearbyPathsAndRefusesLinks) {
  fs::create_directories(root_ + "/a/b/c");
  fs::create_directories(root_ + "/a/x");
  fs::create_directory_symlink(outside_, root_ + "/a/link");
  UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  DirChain chain(root.get(), root_, /*create=*/false);
  struct stat want {
  }, got{};
  for (const std::vector<std::string_view>& path :
       {std::vector<std::string_view>{"a", "b", "c"}, {"a", "x"}, {"a", "b"}, {}, {"a", "b", "c"}}) {
    auto fd = chain.Open(path);
    ASSERT_TRUE(fd.ok()) << fd.status().message();
    std::string full = root_;
    for (std::string_view e : path) full += "/" + std::string(e);
    ASSERT_EQ(::stat(full.c_str(), &want), 0);
    ASSERT_EQ(::fstat(*fd, &got), 0);
    EXPECT_EQ(want.st_ino, got.st_ino) << full;
  }
  EXPECT_EQ(chain.Open({"a", "link"}).status().message(),
            "open " + root_ + "/a/link: is a symbolic link, not followed");
  EXPECT_EQ(chain.Open({"a", "missing"}).status().message(),
            "open " + root_ + "/a/missing: no such file or directory");

  DirChain maker(root.get(), root_, /*create=*/true);
  ASSERT_TRUE(maker.Open({"new", "deeper"}).ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/new/deeper"));
  EXPECT_EQ(maker.Open({"a", "link", "x"}).status().message(),
            "mkdir " + root_ + "/a/link: is a symbolic link, not followed");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

// ---- files.h helpers that refuse what would misbehave ----

TEST_F(TreeTest, FileHelpersRefuseNulPaths) {
  const std::string nul("skills/..\0x", 11);
  EXPECT_EQ(ReadFile(nul).status().message(), "open \"skills/..\\x00x\": invalid argument");
  EXPECT_EQ(ReadRegularFile(nul, 10).status().message(), "open \"skills/..\\x00x\": invalid argument");
  EXPECT_EQ(WriteFileAtomic(nul, "x", 0644).message(), "readlink \"skills/..\\x00x\": invalid argument");
  EXPECT_FALSE(TempFile::Create(nul, "p", "s").ok());
}

TEST_F(TreeTest, ReadRegularFileNeverBlocksOrSwallowsDevices) {
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(ReadRegularFile(root_ + "/fifo", 100).status().message(),
            "read " + root_ + "/fifo: not a regular file");
  EXPECT_EQ(ReadRegularFile("/dev/zero", 100).status().message(), "read /dev/zero: not a regular file");
  WriteTestFile(root_ + "/big", std::string(101, 'b'));
  EXPECT_EQ(ReadRegularFile(root_ + "/big", 100).status().message(),
            "read " + root_ + "/big: file larger than 100 bytes");
  EXPECT_EQ(ReadRegularFile(root_ + "/big", 101).value().size(), 101u);
  EXPECT_TRUE(ReadRegularFile(root_ + "/missing", 100).status().IsNotFound());
}

TEST_F(TreeTest, WriteFileAtomicThroughALinkKeepsTheLink) {
  fs::create_directories(root_ + "/shared");
  WriteTestFile(root_ + "/shared/real.json", "old");
  fs::create_symlink("shared/real.json", root_ + "/first");
  fs::create_symlink(root_ + "/first", root_ + "/second");  // a link to a link
  ASSERT_TRUE(WriteFileAtomic(root_ + "/second", "new", 0644).ok());
  EXPECT_TRUE(fs::is_symlink(root_ + "/second"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/first"));
  EXPECT_EQ(ReadFile(root_ + "/shared/real.json").value(), "new");
  // The temporary file lived beside the target, and is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/shared"), fs::directory_iterator()), 1);

  fs::create_symlink("loop-b", root_ + "/loop-a");
  fs::create_symlink("loop-a", root_ + "/loop-b");
  EXPECT_EQ(WriteFileAtomic(root_ + "/loop-a", "x", 0644).message(),
            "readlink " + root_ + "/loop-a: too many levels of symbolic links");
}

}  // namespace
}  // namespace vex::base
