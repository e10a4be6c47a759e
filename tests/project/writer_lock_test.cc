#include "project/writer_lock.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "project/project_fixture.h"

namespace vex::project {
namespace {

namespace fs = std::filesystem;

using WriterLockTest = ProjectTest;

TEST_F(WriterLockTest, OneHolderPerInstallationAndTheFileGoesWithTheLast) {
  auto key = WriterLock::KeyOf("skills/demo");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, fs::current_path().string() + "/skills/demo");
  auto other_key = WriterLock::KeyOf("./skills/other/");
  ASSERT_TRUE(other_key.ok());

  auto acquired = WriterLock::Acquire(*key, {}, nullptr);
  ASSERT_TRUE(acquired.ok()) << acquired.status().message();
  std::optional<WriterLock> held(std::move(*acquired));
  EXPECT_TRUE(fs::exists(kWriterLockFile));
  auto again = WriterLock::TryAcquire(*key);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());  // taken, also within one process
  auto other = WriterLock::TryAcquire(*other_key);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->has_value());  // another installation is free

  other->reset();
  EXPECT_TRUE(fs::exists(kWriterLockFile));  // still held for demo
  held.reset();
  EXPECT_FALSE(fs::exists(kWriterLockFile));
}

// A second run waits, says so after a second, and gets the lock when the
// first lets go; a cancelled wait ends at once.
TEST_F(WriterLockTest, WaitIsToldAndCanBeCancelled) {
  const std::string key = *WriterLock::KeyOf("skills/demo");
  auto first = std::make_unique<WriterLock>(std::move(WriterLock::Acquire(key, {}, nullptr).value()));
  std::atomic<int> told{0};
  std::thread releaser([&] {
    while (told.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first.reset();
  });
  auto second = WriterLock::Acquire(key, {}, [&] { told++; });
  releaser.join();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(told.load(), 1);

  registry::Context cancelled;
  cancelled.cancelled = std::make_shared<std::atomic<bool>>(true);
  auto third = WriterLock::Acquire(key, cancelled, nullptr);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.status().kind(), base::ErrorKind::kCancelled);
}

// A cloned project may hold a link or a FIFO under the lock file's name.
TEST_F(WriterLockTest, CommittedLinkOrFifoIsRefused) {
  const std::string key = *WriterLock::KeyOf("skills/demo");
  testing::WriteTestFile(Path("target"), "keep");
  fs::create_symlink(Path("target"), kWriterLockFile);
  auto linked = WriterLock::Acquire(key, {}, nullptr);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.status().message(),
            std::string("open ") + kWriterLockFile + ": is a symbolic link, not followed");
  fs::remove(kWriterLockFile);
  ASSERT_EQ(::mkfifo(kWriterLockFile, 0600), 0);
  auto fifo = WriterLock::Acquire(key, {}, nullptr);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.status().message(), std::string("open ") + kWriterLockFile + ": not a regular file");
  EXPECT_EQ(*base::ReadFile(Path("target")), "keep");
}

}  // namespace
}  // namespace vex::project
