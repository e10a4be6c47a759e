// When and how long the HTTP client waits before repeating a request:
// exponential back-off with jitter for time-outs, 408, 429 and 5xx answers,
// Retry-After for 429. The clock and the random source are replaceable so
// tests can check the schedule without waiting. A RetryPolicy is a value;
// its functions must be safe to call from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "registry/types.h"

namespace vex::registry {

struct RetryPolicy {
  int max_retries = 5;
  std::chrono::milliseconds backoff{250};
  double factor = 2.0;
  double jitter = 0.1;  // the wait is scaled by a uniform factor in [1 - jitter, 1 + jitter]
  std::chrono::milliseconds min_wait{200};
  std::chrono::milliseconds max_wait{3000};

  // Uniform in [0, 1). Defaults to a thread-local generator.
  std::function<double()> random;
  // Waits d; returns false (early) when ctx is cancelled. Defaults to a real
  // sleep that polls the cancellation flag.
  std::function<bool(std::chrono::milliseconds d, const Context& ctx)> sleep;

  // True when an answer with this status is worth repeating.
  static bool RetryableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

  // The wait before repeat `attempt` (0-based). retry_after is the header of
  // a 429 answer, if any; a positive whole number of seconds replaces the
  // back-off. The result is clamped to [min_wait, max_wait].
  std::chrono::milliseconds Wait(int attempt, int status, std::optional<std::string_view> retry_after) const;

  bool Sleep(std::chrono::milliseconds d, const Context& ctx) const;
};

}  // namespace vex::registry
