// Wall-clock time in the one text form the tool writes.
#pragma once

#include <cstdint>
#include <string>

namespace vex::base {

// The current time as RFC 3339 UTC with whole seconds: 2025-03-01T09:15:42Z.
std::string NowRFC3339();
// A time in seconds since the Unix epoch in the same form.
std::string FormatRFC3339(int64_t unix_seconds);

}  // namespace vex::base
