// The progress line as drawn bytes, with a manual clock and an in-memory
// stream; the concurrency test runs the real background task.
#include "ui/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

namespace vex::ui {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class ManualClock {
 public:
  TimePoint Now() const { return now_; }
  void Advance(milliseconds d) { now_ += d; }
  ProgressBar::Clock Fn() {
    return [this] { return Now(); };
  }

 private:
  TimePoint now_{std::chrono::seconds(1000)};
};

// What precedes a redraw: the widest line so far blanked out; nothing before
// the first draw.
std::string Wipe(size_t n) { return n == 0 ? "" : "\r" + std::string(n, ' ') + "\r"; }

class ProgressTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProgressBar> NewBar(int64_t total = -1) {
    return ProgressBar::NewWithStream(total, "  Uploading", &out_, clock_.Fn(), false);
  }
  // What was written since the last call.
  std::string Take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

  std::ostringstream out_;
  ManualClock clock_;
};

TEST_F(ProgressTest, NothingBeforeFirstAdd) {
  auto bar = NewBar();
  bar->Tick();
  bar->Finish();
  bar->Finish();
  EXPECT_EQ(Take(), "");
}

TEST_F(ProgressTest, SpinnerLineCounterRateAndWipe) {
  auto bar = NewBar();
  bar->Add64(5);
  const std::string first = "\r⠋   Uploading ( 5 B) [0s] ";
  EXPECT_EQ(Take(), first);  // no blanking before the first draw

  // Within 65 ms of the last draw an addition only counts.
  clock_.Advance(milliseconds(40));
  bar->Add64(1'195'000);
  EXPECT_EQ(Take(), "");

  clock_.Advance(milliseconds(60));  // 100 ms since the first draw
  bar->Tick();
  const size_t width = 26;  // columns of the first line
  EXPECT_EQ(Take(), Wipe(width) + "\r⠙   Uploading (1.2 MB, 12 MB/s) [0s] ");

  clock_.Advance(milliseconds(1150));  // 1.25 s
  bar->Add64(2'800'000);
  EXPECT_EQ(Take(), Wipe(37) + "\r⠹   Uploading (4.0 MB, 3.2 MB/s) [1s] ");

  clock_.Advance(milliseconds(64'000));
  bar->Tick();
  EXPECT_EQ(Take(), Wipe(38) + "\r⠹   Uploading (4.0 MB, 61 kB/s) [1m5s] ");

  bar->Finish();
  EXPECT_EQ(Take(), Wipe(39));
  bar->Add64(10);
  bar->Tick();
  bar->Finish();
  EXPECT_EQ(Take(), "");
}

TEST_F(ProgressTest, AddRedrawsAfterThrottleInterval) {
  auto bar = NewBar();
  bar->Add64(100);
  Take();
  clock_.Advance(milliseconds(65));
  bar->Add64(100);
  EXPECT_EQ(Take(), Wipe(27) + "\r⠋   Uploading (200 B) [0s] ");  // "(100 B)" was one wider
}

TEST_F(ProgressTest, FramesCycleEveryHundredMilliseconds) {
  auto bar = NewBar();
  bar->Add64(1);
  const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏", "⠋"};
  for (const char* frame : frames) {
    Take();
    bar->Tick();
    EXPECT_NE(Take().find(std::string("\r") + frame + "   Uploading"), std::string::npos) << frame;
    clock_.Advance(milliseconds(100));
  }
}

TEST_F(ProgressTest, KnownTotalShowsPercentAndBar) {
  auto bar = NewBar(1000);
  bar->Add64(250);
  EXPECT_EQ(Take(), "\r  Uploading  25% |██████████                              | (250 B/1.0 kB) ");
}

// A bar that waits before its first draw: work that ends sooner leaves no
// trace; longer work shows the line, its time counted from the first Add64.
TEST_F(ProgressTest, ShowAfterHidesShortWork) {
  auto quick = ProgressBar::NewWithStream(-1, "   Packing", &out_, clock_.Fn(), false, milliseconds(250));
  quick->Add64(1000);
  clock_.Advance(milliseconds(200));
  quick->Tick();
  quick->Add64(1000);
  quick->Finish();
  EXPECT_EQ(Take(), "");

  auto slow = ProgressBar::NewWithStream(-1, "   Packing", &out_, clock_.Fn(), false, milliseconds(250));
  slow->Add64(1000);
  clock_.Advance(milliseconds(100));
  slow->Tick();
  EXPECT_EQ(Take(), "");
  clock_.Advance(milliseconds(200));
  slow->Tick();
  EXPECT_EQ(Take(), "\r⠸    Packing (1.0 kB, 3.3 kB/s) [0s] ");  // 300 ms: the fourth frame
  slow->Finish();
  EXPECT_EQ(Take(), Wipe(37));
}

// Standard error that is not a terminal (here a file, as in a log or a CI
// job) gets no spinner frames at all.
TEST(ProgressTerminalTest, NoFramesWithoutATerminal) {
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(StderrIsTerminal());
  auto bar = NewProgressBar(-1, "   Downloading", false);
  bar->Add64(10);
  bar->Tick();
  std::this_thread::sleep_for(milliseconds(150));
  bar->Add64(10);
  bar->Finish();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ProgressQuietTest, QuietBarDrawsNothing) {
  auto bar = NewProgressBar(-1, "x", true);
  ::testing::internal::CaptureStderr();
  bar->Add64(10);
  bar->Finish();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A stream that several threads may not write at once unnoticed.
class CheckedBuf : public std::stringbuf {
 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock()) << "concurrent writes";
    ++writes;
    return std::stringbuf::xsputn(s, n);
  }

 public:
  std::atomic<int> writes{0};

 private:
  std::mutex mu_;
};

TEST(ProgressConcurrencyTest, ConcurrentAddsAndBackgroundRedraws) {
  CheckedBuf buf;
  std::ostream out(&buf);
  auto bar = ProgressBar::NewWithStream(
      -1, "x", &out, [] { return std::chrono::steady_clock::now(); }, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) bar->Add64(1);
    });
  }
  for (auto& th : threads) th.join();
  bar->Tick();
  // The background task keeps redrawing without further additions.
  const int drawn = buf.writes.load();
  for (int i = 0; i < 500 && buf.writes.load() == drawn; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GT(buf.writes.load(), drawn);
  bar->Finish();
  const std::string text = buf.str();
  EXPECT_NE(text.find("(6.0 kB"), std::string::npos) << text;
  // The line is left empty: the output ends with a wipe.
  EXPECT_EQ(text.back(), '\r');
}

}  // namespace
}  // namespace vex::ui
