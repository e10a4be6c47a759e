// WWW-Authenticate parsing and scope merging: any header value yields a list
// of challenges with lower-case names, and merging scopes is idempotent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "registry/challenge.h"

namespace {

bool HasUpper(const std::string& s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  for (const vex::registry::Challenge& c : vex::registry::ParseChallenges(header)) {
    FUZZ_CHECK(!HasUpper(c.scheme));
    for (const auto& [name, value] : c.params) FUZZ_CHECK(!HasUpper(name));
  }
  // The same bytes, read as space separated scopes.
  std::vector<std::string> scopes;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(' ', start);
    if (end == std::string_view::npos) end = header.size();
    if (end > start) scopes.emplace_back(header.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> merged = vex::registry::NormalizeScopes(scopes);
  FUZZ_CHECK(vex::registry::NormalizeScopes(merged) == merged);
  return 0;
}
