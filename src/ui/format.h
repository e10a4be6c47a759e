// Pure formatters shared by the commands' console lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vex::ui {

std::string FormatSize(int64_t bytes);
// The same with `largest` the largest unit used: 1 KB, 2 MB, 3 GB, 4 TB.
std::string FormatSizeUpTo(int64_t bytes, int largest);
std::string FormatDigest(std::string_view digest);
std::string FormatDuration(std::chrono::nanoseconds d);
std::string FormatRef(std::string_view registry, std::string_view ns, std::string_view name,
                      std::string_view version);

}  // namespace vex::ui
