// SanitizeName: every success is a repository-safe (lower-case) name that
// sanitises to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "skill/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto name = vex::skill::SanitizeName(input);
  if (!name.ok()) return 0;
  const std::string& out = *name;
  FUZZ_CHECK(!out.empty());
  FUZZ_CHECK(out.size() <= vex::skill::MaxNameLength);
  FUZZ_CHECK(out.front() != '-' && out.back() != '-');
  FUZZ_CHECK(out.find("--") == std::string::npos);
  for (char c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    FUZZ_CHECK(ok);
  }
  auto again = vex::skill::SanitizeName(out);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == out);
  return 0;
}
