#include "skill/sanitize.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "skill/mapping.h"

namespace vex::skill {
namespace {

struct SanitizeCase {
  std::string input;
  std::string want;
};

TEST(SanitizeNameTest, MapsNamesToRepositorySafeForm) {
  const SanitizeCase cases[] = {
      {"my-skill", "my-skill"},
      {"My Skill", "my-skill"},
      {"CodeReview", "codereview"},  // repository names are lower case
      {"PDF_Tools", "pdf-tools"},
      {"my_skill", "my-skill"},
      {"__init__", "init"},
      {"a--b__c", "a-b-c"},
      {"caf\xc3\xa9", "caf"},
      {"\xe6\x8a\x80\xe8\x83\xbd-tool", "tool"},
      {"a.b", "a-b"},
      {"a b", "a-b"},
      {"path/to/skill", "path-to-skill"},
      {"-_-x_-_", "x"},
      {"a\xffz", "a-z"},   // an invalid byte is one code point
      {"\xe9t\xe9", "t"},  // Latin-1 bytes, each invalid on its own
      {"Skill123", "skill123"},
      {"a\xe2\x80\x8bz", "a-z"},  // zero-width space
  };
  for (const auto& c : cases) {
    auto got = SanitizeName(c.input);
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST(SanitizeNameTest, RejectsEmptyAndNameless) {
  auto empty = SanitizeName("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message(), "name cannot be empty");
  EXPECT_TRUE(IsEmptyNameError(empty.status()));
  for (std::string input : {"\xe6\x8a\x80\xe8\x83\xbd", "   ", "---", "___", ".", "\xff\xfe"}) {
    auto got = SanitizeName(input);
    ASSERT_FALSE(got.ok()) << input;
    EXPECT_EQ(got.status().message(), "name cannot contain only non-ASCII characters") << input;
    EXPECT_TRUE(IsNonASCIIOnlyError(got.status()));
  }
}

TEST(SanitizeNameTest, LengthBoundaryAndHashSuffix) {
  std::string exact(MaxNameLength, 'a');
  EXPECT_EQ(*SanitizeName(exact), exact);

  std::string over(MaxNameLength + 1, 'a');
  std::string want = std::string(121, 'a') + "-" + base::Sha256Hex(over).substr(0, HashLength);
  auto got = SanitizeName(over);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->size(), MaxNameLength);
}

TEST(SanitizeNameTest, TruncationTrimsSeparatorAtCutAndHashesOriginal) {
  // The 121-byte cut ends on the separator, which is trimmed before the suffix.
  std::string input = std::string(120, 'a') + "__" + std::string(20, 'b');
  std::string want = std::string(120, 'a') + "-" + base::Sha256Hex(input).substr(0, 6);
  EXPECT_EQ(*SanitizeName(input), want);
  // Two inputs that sanitise alike but differ get different suffixes.
  std::string other = std::string(120, 'a') + ".." + std::string(20, 'b');
  EXPECT_NE(*SanitizeName(input), *SanitizeName(other));
  // The cut keeps the lower-cased text; the suffix hashes the name as given.
  std::string upper = std::string(130, 'A');
  EXPECT_EQ(*SanitizeName(upper), std::string(121, 'a') + "-" + base::Sha256Hex(upper).substr(0, 6));
}

TEST(SanitizeNameTest, InternalSteps) {
  EXPECT_EQ(mergeConsecutiveSeparators("a_b--c-_-d_"), "a-b-c-d-");
  EXPECT_EQ(mergeConsecutiveSeparators(""), "");
  EXPECT_EQ(truncateWithHash("abc", "orig"), "abc-" + base::Sha256Hex("orig").substr(0, 6));
}

TEST(ResolveRepoNameTest, SameAsSanitizeName) {
  EXPECT_EQ(*ResolveRepoName("My Skill"), "my-skill");
  auto bad = ResolveRepoName("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "name cannot be empty");
}

}  // namespace
}  // namespace vex::skill
