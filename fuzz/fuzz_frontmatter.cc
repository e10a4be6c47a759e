// The YAML frontmatter reader of SKILL.md: any text must decode or fail with
// a status, and whatever decodes must pass the checks and the JSON report.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "skill/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto fm = vex::skill::DecodeFrontmatter(text);
  if (!fm.ok()) return 0;
  vex::skill::Validator validator = vex::skill::NewValidator("");
  (void)validator.ValidateFrontmatter(*fm);
  auto json = vex::skill::FrontmatterToJson(*fm);
  if (json.ok()) (void)vex::base::json::Write(*json);
  return 0;
}
