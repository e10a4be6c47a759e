#include "skill/reference.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vex::skill {
namespace {

TEST(ParseSkillRefTest, SplitsAndRefuses) {
  struct Case {
    std::string ref;
    std::optional<SkillRef> want;  // nullopt: error
    std::string error;
  };
  const Case cases[] = {
      {"", SkillRef{}, ""},
      {"r/n/s:1", SkillRef{"r", "n", "s", "1"}, ""},
      {"r/n/s", SkillRef{"r", "n", "s", ""}, ""},
      {"r//s:1", SkillRef{"r", "", "s", "1"}, ""},
      {"/n/s:", SkillRef{"", "n", "s", ""}, ""},
      // A ':' before the first '/' is the registry's port.
      {"r:5000/n/s:1", SkillRef{"r:5000", "n", "s", "1"}, ""},
      {"127.0.0.1:5000/team/pdf:1.0.0", SkillRef{"127.0.0.1:5000", "team", "pdf", "1.0.0"}, ""},
      {"r:5000/n/s", SkillRef{"r:5000", "n", "s", ""}, ""},
      // A pasted scheme stays on the registry, whose own checks judge it.
      {"https://r:5000/n/s:1", SkillRef{"https://r:5000", "n", "s", "1"}, ""},
      {"http://r/n/s", SkillRef{"http://r", "n", "s", ""}, ""},
      {"https://", std::nullopt,
       "invalid reference format \"https://\": expected <registry>/<namespace>/<skill-name>"},
      {"https://r:5000", std::nullopt,
       "invalid reference format \"https://r:5000\": expected <registry>/<namespace>/<skill-name>"},
      {"r:5000/n/s:1:2", std::nullopt, "invalid version \"1:2\": version cannot contain '/' or ':'"},
      {"r:5000/n:1", std::nullopt,
       "invalid reference format \"r:5000/n:1\": expected <registry>/<namespace>/<skill-name>"},
      {"r:5000", std::nullopt,
       "invalid reference format \"r:5000\": expected <registry>/<namespace>/<skill-name>"},
      {"r/n/s:1:2", std::nullopt, "invalid version \"1:2\": version cannot contain '/' or ':'"},
      {"r/n/a/b:1", std::nullopt, "invalid skill-name \"a/b\": skill-name cannot contain '/'"},
      {"r/n:1", std::nullopt,
       "invalid reference format \"r/n:1\": expected <registry>/<namespace>/<skill-name>"},
      {"plain", std::nullopt,
       "invalid reference format \"plain\": expected <registry>/<namespace>/<skill-name>"},
  };
  for (const Case& c : cases) {
    auto got = parseSkillRef(c.ref);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.ref;
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.ref << ": " << got.status().message();
    EXPECT_EQ(got->registry, c.want->registry) << c.ref;
    EXPECT_EQ(got->ns, c.want->ns) << c.ref;
    EXPECT_EQ(got->name, c.want->name) << c.ref;
    EXPECT_EQ(got->version, c.want->version) << c.ref;
    EXPECT_EQ(got->digest, c.want->digest) << c.ref;
  }
}

TEST(ParseSkillRefTest, DigestPins) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string pin_error = std::string("a digest pin needs a version: ") + kPinnedRefForm;
  struct Case {
    std::string ref;
    std::optional<SkillRef> want;
    std::string error;
  };
  const Case cases[] = {
      {"r:5000/n/s:1.0.0@" + digest, SkillRef{"r:5000", "n", "s", "1.0.0", digest}, ""},
      {"r/n/s@" + digest, std::nullopt, pin_error},
      {"s@" + digest, std::nullopt, pin_error},
      {"r/n/s:@" + digest, std::nullopt, pin_error},
      {"r/n/s:1.0.0@sha256:" + std::string(64, 'A'), std::nullopt,
       "invalid digest \"sha256:" + std::string(64, 'A') + "\": expected sha256:<64 lower-case hex digits>"},
      {"r/n/s:1.0.0@sha256:abc", std::nullopt,
       "invalid digest \"sha256:abc\": expected sha256:<64 lower-case hex digits>"},
      {"r/n/s:1.0.0@", std::nullopt, "invalid digest \"\": expected sha256:<64 lower-case hex digits>"},
  };
  for (const Case& c : cases) {
    auto got = parseSkillRef(c.ref);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.ref;
      EXPECT_EQ(got.status().message(), c.error) << c.ref;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.ref << ": " << got.status().message();
    EXPECT_EQ(got->version, c.want->version);
    EXPECT_EQ(got->digest, c.want->digest);
    EXPECT_EQ(got->name, c.want->name);
  }
}

}  // namespace
}  // namespace vex::skill
