// Helpers of the validate command, visible for its tests: the --max-size
// parser and the report's own byte formatter. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace vex::cmd {

// "50MB", "1.5GB", "512kb", "100 MB", "2048b", "1000": binary units,
// case-insensitive. A zero, negative or out-of-range product means no limit.
base::Result<int64_t> parseSize(const std::string& text);

// "0 B", "1023 B", "1.5 KB", "50.0 MB", "2048.0 GB".
std::string formatBytes(int64_t bytes);

}  // namespace vex::cmd
