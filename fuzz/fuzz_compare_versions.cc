// CompareVersions must be a consistent order on any pair of strings, and
// SelectLatestVersion must pick a tag no other tag beats.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "skill/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Tags are the input's lines.
  std::vector<std::string> tags;
  size_t start = 0;
  while (start <= input.size() && tags.size() < 16) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    tags.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& a : tags) {
    FUZZ_CHECK(vex::skill::CompareVersions(a, a) == 0);
    for (const std::string& b : tags) {
      int ab = vex::skill::CompareVersions(a, b);
      FUZZ_CHECK(ab >= -1 && ab <= 1);
      FUZZ_CHECK(ab == -vex::skill::CompareVersions(b, a));
    }
  }
  std::string latest = vex::skill::SelectLatestVersion(tags);
  bool only_latest = true;
  for (const std::string& t : tags) {
    if (t != "latest") only_latest = false;
  }
  if (only_latest) {
    FUZZ_CHECK(latest == (tags.empty() ? "" : "latest"));
    return 0;
  }
  for (const std::string& t : tags) {
    if (t != "latest") FUZZ_CHECK(vex::skill::CompareVersions(latest, t) >= 0);
  }
  return 0;
}
