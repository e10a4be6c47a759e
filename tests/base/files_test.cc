#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace vex::base {
namespace {

TEST(TempFileTest, RemovedByDestructorUnlessKept) {
  auto dir = TempDir::Create("vex-files-test-");
  ASSERT_TRUE(dir.ok());
  std::string path;
  {
    auto tmp = TempFile::Create(dir->path(), "skill-layer-", ".tar.gz");
    ASSERT_TRUE(tmp.ok());
    path = tmp->path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WriteFileAtomicTest, NewFileGetsModeExistingKeepsItsBits) {
  auto dir = TempDir::Create("vex-files-test-");
  ASSERT_TRUE(dir.ok());
  std::string path = dir->path() + "/f.json";
  mode_t old = ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0644).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0644).ok());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(path), "two");
  ::umask(old);
  // No temporary files are left beside it.
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir->path())) (void)e, ++count;
  EXPECT_EQ(count, 1);
}

TEST(ReadFileTest, MissingFileIsNotFound) {
  auto r = ReadFile("/nonexistent/vex/file");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().IsNotFound());
}

}  // namespace
}  // namespace vex::base
