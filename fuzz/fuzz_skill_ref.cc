// parseSkillRef: a reference that parses puts back together to the input,
// and no part holds a separator it must not hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "skill/reference.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ref = vex::skill::parseSkillRef(input);
  if (!ref.ok()) return 0;
  if (input.empty()) {
    FUZZ_CHECK(ref->registry.empty() && ref->ns.empty() && ref->name.empty() && ref->version.empty());
    return 0;
  }
  FUZZ_CHECK(ref->registry.find('/') == std::string::npos);
  FUZZ_CHECK(ref->ns.find('/') == std::string::npos);
  FUZZ_CHECK(ref->name.find_first_of("/:") == std::string::npos);
  FUZZ_CHECK(ref->version.find_first_of("/:") == std::string::npos);
  std::string joined = ref->registry + "/" + ref->ns + "/" + ref->name;
  if (input.size() > joined.size()) joined += ":" + ref->version;
  FUZZ_CHECK(joined == input);
  return 0;
}
