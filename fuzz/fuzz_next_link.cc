// The Link header of a paged tag list: any value yields a target between the
// angle brackets or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "registry/challenge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  auto target = vex::registry::ParseNextLink(link);
  if (!target.ok()) return 0;
  FUZZ_CHECK(target->size() < link.size());
  FUZZ_CHECK(link.find(*target) != std::string_view::npos);
  return 0;
}
