#include "registry/retry.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

namespace vex::registry {

namespace {

double DefaultRandom() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

bool DefaultSleep(std::chrono::milliseconds d, const Context& ctx) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    if (ctx.IsCancelled()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
}

// A positive whole number of seconds, or nothing.
std::optional<long long> ParseSeconds(std::string_view v) {
  if (v.empty() || v.size() > 9) return std::nullopt;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return std::nullopt;
  return n;
}

}  // namespace

std::chrono::milliseconds RetryPolicy::Wait(int attempt, int status,
                                            std::optional<std::string_view> retry_after) const {
  std::chrono::milliseconds wait;
  std::optional<long long> seconds;
  if (status == 429 && retry_after) seconds = ParseSeconds(*retry_after);
  if (seconds) {
    wait = std::chrono::milliseconds(std::min<long long>(*seconds, 1000000) * 1000);
  } else {
    double r = random ? random() : DefaultRandom();
    double scale = 1.0 - jitter + 2.0 * jitter * r;
    double ms = static_cast<double>(backoff.count()) * std::pow(factor, std::min(attempt, 60)) * scale;
    wait = std::chrono::milliseconds(static_cast<long long>(std::min(ms, 1e12)));
  }
  return std::clamp(wait, min_wait, max_wait);
}

bool RetryPolicy::Sleep(std::chrono::milliseconds d, const Context& ctx) const {
  return sleep ? sleep(d, ctx) : DefaultSleep(d, ctx);
}

}  // namespace vex::registry
