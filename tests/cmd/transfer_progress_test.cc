// What the upload and download counters add as a copy reports its bytes.
#include "cmd/transfer_progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vex::cmd {
namespace {

registry::Descriptor Node(const std::string& digest, int64_t size) {
  registry::Descriptor d;
  d.digest = digest;
  d.size = size;
  return d;
}

TEST(TransferCounterTest, MovesWithTheBytesAndEndsAtTheStoredSizes) {
  const registry::Descriptor layer = Node("sha256:layer", 300), config = Node("sha256:config", 2),
                             manifest = Node("sha256:manifest", 500);
  TransferCounter c;
  struct Step {
    const char* label;
    int64_t added;   // what the step returns
    int64_t total;   // the counter after it
  };
  const Step steps[] = {
      {"layer streams", c.Streamed(layer, 100), 100},
      {"more of it", c.Streamed(layer, 150), 250},
      {"the upload starts over", c.Streamed(layer, -250), 0},
      {"all of it again", c.Streamed(layer, 300), 300},
      {"layer stored: nothing left", c.Stored(layer), 300},
      {"config stored without streaming", c.Stored(config), 302},
      {"manifest, never streamed", c.Stored(manifest), 802},
  };
  int64_t sum = 0;
  for (const Step& s : steps) {
    sum += s.added;
    EXPECT_EQ(sum, s.total) << s.label;
  }
  EXPECT_EQ(c.total(), 802);
}

// A repeat that reported more than the blob holds is corrected at the end.
TEST(TransferCounterTest, OvercountIsTakenBackWhenStored) {
  TransferCounter c;
  const registry::Descriptor blob = Node("sha256:b", 1000);
  c.Streamed(blob, 1000);
  c.Streamed(blob, 400);  // a repeat the stream did not take back
  EXPECT_EQ(c.Stored(blob), -400);
  EXPECT_EQ(c.total(), 1000);
}

TEST(TransferCounterTest, ReportsFromSeveralThreads) {
  TransferCounter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&c, t] {
      const registry::Descriptor d = Node("sha256:" + std::to_string(t), 5000);
      for (int i = 0; i < 1000; ++i) c.Streamed(d, 5);
      c.Stored(d);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.total(), 15000);
}

}  // namespace
}  // namespace vex::cmd
