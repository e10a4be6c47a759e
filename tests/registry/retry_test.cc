// The wait schedule between repeats, with the random source pinned.
#include <gtest/gtest.h>

#include "registry/retry.h"

namespace vex::registry {
namespace {

using std::chrono::milliseconds;

// The lambda captures r by value, so each wait computed from the returned policy uses the same
// draw; the other fields keep their defaults.
RetryPolicy Pinned(double r) {
  RetryPolicy p;
  p.random = [r] { return r; };
  return p;
}

TEST(RetryScheduleTest, ExponentialWithCeiling) {
  RetryPolicy mid = Pinned(0.5);  // no jitter
  // The wait doubles from 250 ms with each repeat, 250 * 2^n. For n = 4 that would be 4000 ms,
  // which the ceiling cuts to 3000.
  std::vector<milliseconds> want = {milliseconds(250), milliseconds(500), milliseconds(1000),
                                    milliseconds(2000), milliseconds(3000)};
  for (int n = 0; n < 5; ++n) EXPECT_EQ(mid.Wait(n, 503, std::nullopt), want[n]) << n;
}

TEST(RetryScheduleTest, JitterStaysWithinTenPercentAndFloor) {
  EXPECT_EQ(Pinned(0.0).Wait(0, 503, std::nullopt), milliseconds(225));
  // The draw scales the wait by 0.9 up to just under 1.1. Here 250 becomes 274.99995 ms and the
  // fraction is dropped, hence 274.
  EXPECT_EQ(Pinned(0.999999).Wait(0, 503, std::nullopt), milliseconds(274));
  EXPECT_EQ(Pinned(0.0).Wait(3, 500, std::nullopt), milliseconds(1800));
  EXPECT_EQ(Pinned(0.999999).Wait(3, 500, std::nullopt), milliseconds(2199));
  RetryPolicy small = Pinned(0.0);
  // At the lowest draw this back-off gives 90 ms, so 200 can only come from the floor.
  small.backoff = milliseconds(100);
  EXPECT_EQ(small.Wait(0, 503, std::nullopt), milliseconds(200));  // the floor
}

TEST(RetryScheduleTest, RetryAfterOnlyFor429WithinBounds) {
  RetryPolicy p = Pinned(0.5);
  // Ten seconds is above the ceiling and is cut to 3000 ms; the one second below is in bounds and
  // replaces the 250 ms back-off.
  EXPECT_EQ(p.Wait(0, 429, "10"), milliseconds(3000));
  EXPECT_EQ(p.Wait(0, 429, "1"), milliseconds(1000));
  EXPECT_EQ(p.Wait(2, 429, "0"), milliseconds(1000));   // not positive: back-off
  EXPECT_EQ(p.Wait(1, 429, "1.5"), milliseconds(500));  // not whole seconds: back-off
  EXPECT_EQ(p.Wait(1, 429, "Wed, 21 Oct 2015 07:28:00 GMT"), milliseconds(500));
  EXPECT_EQ(p.Wait(0, 503, "2"), milliseconds(250));  // only a 429 names its wait
}

TEST(RetryScheduleTest, RetryableStatuses) {
  for (int s : {408, 429, 500, 502, 503, 504, 599}) EXPECT_TRUE(RetryPolicy::RetryableStatus(s)) << s;
  for (int s : {200, 201, 307, 400, 401, 403, 404, 409}) EXPECT_FALSE(RetryPolicy::RetryableStatus(s)) << s;
}

TEST(RetryScheduleTest, SleepEndsEarlyOnCancellation) {
  RetryPolicy p;
  Context ctx;
  ctx.cancelled->store(true);
  EXPECT_FALSE(p.Sleep(milliseconds(3000), ctx));
  Context live;
  EXPECT_TRUE(p.Sleep(milliseconds(1), live));
}

}  // namespace
}  // namespace vex::registry
