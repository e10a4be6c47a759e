// parseSkillRef: a reference that parses puts back together to the input,
// and no part holds a separator it must not hold. A scheme pasted before the
// registry ("https://") stays with the registry, whose own checks take it or
// refuse it; past it the registry holds no '/'.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "fuzz_check.h"
#include "skill/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ref = vex::skill::parseSkillRef(input);
  if (!ref.ok()) return 0;
  if (input.empty()) {
    FUZZ_CHECK(ref->registry.empty() && ref->ns.empty() && ref->name.empty() && ref->version.empty());
    return 0;
  }
  const std::string_view registry = ref->registry;
  FUZZ_CHECK(registry.substr(vex::base::SchemePrefixLength(registry)).find('/') == std::string_view::npos);
  FUZZ_CHECK(ref->ns.find('/') == std::string::npos);
  FUZZ_CHECK(ref->name.find_first_of("/:") == std::string::npos);
  FUZZ_CHECK(ref->version.find_first_of("/:") == std::string::npos);
  std::string joined = ref->registry + "/" + ref->ns + "/" + ref->name;
  if (input.size() > joined.size()) joined += ":" + ref->version;
  FUZZ_CHECK(joined == input);
  return 0;
}
