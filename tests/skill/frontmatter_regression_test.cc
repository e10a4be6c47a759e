// Frontmatter inputs that once broke the reader (found by fuzz/fuzz_frontmatter).
// Under AddressSanitizer each crashed; each must decode to a value or a status.
#include <gtest/gtest.h>

#include <string>

#include "skill/validator.h"

namespace vex::skill {
namespace {

struct RegressionCase {
  const char* name;
  const char* yaml;
  const char* error;  // "" when the text decodes
};

// A mapping's key was read through a reference into a temporary iterator proxy.
TEST(FrontmatterRegressionTest, DecodesOrFails) {
  const RegressionCase cases[] = {
      {"anchors_and_complex_keys", "a: &x [1,2]\nb: *x\nmetadata: {? [a]: b, .inf: .nan}\n",
       "failed to unmarshal YAML: line 3: cannot unmarshal !!seq into string"},
      {"sequence_key_at_top", "? [x]\n: y\nname: z\n",
       "failed to unmarshal YAML: line 1: cannot unmarshal !!seq into string"},
      {"anchored_mapping", "base: &b {x: 1}\nmetadata: *b\nname: n\n", ""},
  };
  for (const RegressionCase& c : cases) {
    auto fm = DecodeFrontmatter(c.yaml);
    std::string got = fm.ok() ? "" : fm.status().message();
    EXPECT_EQ(got, c.error) << c.name;
  }
}

}  // namespace
}  // namespace vex::skill
