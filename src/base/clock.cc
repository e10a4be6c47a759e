#include "base/clock.h"

#include <ctime>

namespace vex::base {

std::string NowRFC3339() { return FormatRFC3339(static_cast<int64_t>(std::time(nullptr))); }

std::string FormatRFC3339(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace vex::base
