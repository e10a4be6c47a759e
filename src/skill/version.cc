#include "skill/version.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace vex::skill {

namespace {

// The white space that a "%d" scan skips before a number; a line feed is not
// skipped but ends the scan.
bool IsScanSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0d && r != '\n') || r == 0x20 || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f ||
         r == 0x3000;
}

// The integer at the start of `part` as a "%d" scan reads it, or 0 when it
// does not read: no digits, '_' among the digits, or outside int64.
int64_t ScanInt(std::string_view part) {
  size_t i = 0;
  while (i < part.size()) {
    base::DecodedRune d = base::DecodeRune(part, i);
    if (!IsScanSpace(d.rune)) break;
    i += d.length;
  }
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    negative = part[i] == '-';
    ++i;
  }
  size_t start = i;
  while (i < part.size() && ((part[i] >= '0' && part[i] <= '9') || part[i] == '_')) ++i;
  std::string_view digits = part.substr(start, i - start);
  if (digits.empty()) return 0;
  // Accumulate as a negative number so that INT64_MIN reads too.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : digits) {
    if (c == '_') return 0;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return 0;
  return -value;
}

std::string_view DropLowerV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

}  // namespace

int CompareVersions(std::string_view v1, std::string_view v2) {
  std::vector<std::string> parts1 = base::Split(DropLowerV(v1), '.');
  std::vector<std::string> parts2 = base::Split(DropLowerV(v2), '.');
  size_t n = std::max(parts1.size(), parts2.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t a = i < parts1.size() ? ScanInt(parts1[i]) : 0;
    int64_t b = i < parts2.size() ? ScanInt(parts2[i]) : 0;
    if (a > b) return 1;
    if (a < b) return -1;
  }
  return 0;
}

std::string SelectLatestVersion(const std::vector<std::string>& tags) {
  if (tags.empty()) return "";
  const std::string* best = nullptr;
  for (const std::string& tag : tags) {
    if (tag == "latest") continue;
    // Only a strictly higher tag displaces the current best, so the first
    // listed of several equal tags wins, as a stable descending sort gives.
    if (best == nullptr || CompareVersions(tag, *best) == 1) best = &tag;
  }
  return best ? *best : "latest";
}

}  // namespace vex::skill
