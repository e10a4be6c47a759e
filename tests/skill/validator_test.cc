// The skill validator against real directories: frontmatter extraction and
// decoding, the field rules, the sensitive-name scan, the tree walk rules
// (order, links, .git), size limits and the order of the findings.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "skill/validator.h"
#include "support/process.h"

namespace vex::skill {
namespace {

using testing::WriteTestFile;

class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("validator-test");
    ASSERT_TRUE(dir.ok()) << dir.status().message();
    dir_.emplace(std::move(dir).value());
    root_ = dir_->path() + "/skill";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  }
  void Write(const std::string& rel, const std::string& content) {
    WriteTestFile(root_ + "/" + rel, content);
  }
  void Mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((root_ + "/" + rel).c_str(), 0755), 0); }
  void Symlink(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0);
  }
  ValidationResult MustValidate(int64_t max_size = 0) {
    auto r = NewValidatorWithSize(root_, max_size).Validate();
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : ValidationResult{};
  }

  std::optional<base::TempDir> dir_;
  std::string root_;
};

const char kGoodSkill[] = "---\nname: my-skill\ndescription: Does things\nversion: 1.0.0\n---\n# Body\n";

// ---- frontmatter extraction and decoding ----

struct ExtractCase {
  const char* label;
  std::string content;
  bool present;
  std::string name;
  std::string description;
};

TEST_F(ValidatorTest, FrontmatterDelimiters) {
  const std::vector<ExtractCase> cases = {
      {"lf", "---\nname: a\ndescription: d\n---\nbody", true, "a", "d"},
      {"crlf", "---\r\nname: a\r\ndescription: d\r\n---\r\nbody", true, "a", "d"},
      {"blank lines after opening", "---\n\n\r\nname: a\ndescription: d\n---\n", true, "a", "d"},
      {"closing line of four hyphens", "---\nname: a\n----\n", true, "a", ""},
      {"closing line with text", "---\nname: a\n---more\n", true, "a", ""},
      {"empty block", "---\n---", true, "", ""},
      {"only comments", "---\n# nothing\n---\n", true, "", ""},
      {"only null", "---\n~\n---\n", true, "", ""},
      {"no closing line", "---\nname: a\n", false, "", ""},
      {"byte order mark", "\xEF\xBB\xBF---\nname: a\n---\n", false, "", ""},
      {"leading blank line", "\n---\nname: a\n---\n", false, "", ""},
      {"too short", "--", false, "", ""},
      {"plain markdown", "# Title\n", false, "", ""},
  };
  for (const auto& c : cases) {
    Write("SKILL.md", c.content);
    auto fm = NewValidator(root_).ParseFrontmatter();
    ASSERT_TRUE(fm.ok()) << c.label << ": " << fm.status().message();
    ASSERT_EQ(fm->has_value(), c.present) << c.label;
    if (!c.present) continue;
    EXPECT_EQ((*fm)->Name, c.name) << c.label;
    EXPECT_EQ((*fm)->Description, c.description) << c.label;
  }
}

// Only the first MiB of SKILL.md is read for the frontmatter. A block that
// closes within it is read whatever follows; one that opens and does not
// close within it fails, naming the limit; a file of exactly that size has
// been read whole.
TEST_F(ValidatorTest, FrontmatterIsLookedForInTheFirstMiB) {
  const std::string head = "---\nname: a\ndescription: d\n";
  const std::string filler = "# " + std::string(kMaxFrontmatterBytes, 'x');
  struct Case {
    std::string label, content, error;
    bool present;
  } cases[] = {
      {"closed early, long body", head + "---\n" + filler, "", true},
      {"closed at the limit", head + std::string(kMaxFrontmatterBytes - head.size() - 4, '#') + "\n---", "",
       true},
      {"closed past the limit", head + std::string(kMaxFrontmatterBytes - head.size() - 3, '#') + "\n---",
       "frontmatter is not closed within the first 1 MiB of SKILL.md", false},
      {"never closed", head + filler, "frontmatter is not closed within the first 1 MiB of SKILL.md", false},
      {"unclosed, exactly the limit", head + std::string(kMaxFrontmatterBytes - head.size(), '#'), "", false},
      {"no frontmatter, long", filler, "", false},
  };
  for (const Case& c : cases) {
    Write("SKILL.md", c.content);
    auto fm = NewValidator(root_).ParseFrontmatter();
    if (!c.error.empty()) {
      EXPECT_EQ(fm.status().message(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(fm.ok()) << c.label << ": " << fm.status().message();
    EXPECT_EQ(fm->has_value(), c.present) << c.label;
    if (c.present) {
      EXPECT_EQ((*fm)->Description, "d") << c.label;
    }
  }
}

TEST_F(ValidatorTest, FrontmatterReadFailure) {
  auto fm = NewValidator(root_).ParseFrontmatter();
  ASSERT_FALSE(fm.ok());
  EXPECT_EQ(fm.status().message().rfind("failed to read SKILL.md: ", 0), 0u) << fm.status().message();
}

TEST(DecodeFrontmatterTest, ScalarsKeepTheirWrittenText) {
  auto fm = DecodeFrontmatter(
      "name: 123\ndescription: true\nversion: 1.0\nlicense: 2024-01-15\nunknown: [1, 2]\n"
      "compatibility: [claude, 1.5, ~]\nallowed-tools:\n  - Read\n  - Write\n");
  ASSERT_TRUE(fm.ok()) << fm.status().message();
  EXPECT_EQ(fm->Name, "123");
  EXPECT_EQ(fm->Description, "true");
  EXPECT_EQ(fm->Version, "1.0");
  EXPECT_EQ(fm->License, "2024-01-15");
  EXPECT_EQ(fm->Compatibility, (std::vector<std::string>{"claude", "1.5", ""}));
  EXPECT_TRUE(fm->CompatibilitySet);
  EXPECT_EQ(fm->AllowedTools, (std::vector<std::string>{"Read", "Write"}));
  EXPECT_FALSE(fm->MetadataSet);
}

TEST(DecodeFrontmatterTest, NullLeavesFieldsEmpty) {
  auto fm = DecodeFrontmatter("name: ~\ndescription: null\nversion:\ncompatibility: ~\nmetadata:\n");
  ASSERT_TRUE(fm.ok()) << fm.status().message();
  EXPECT_EQ(fm->Name, "");
  EXPECT_EQ(fm->Description, "");
  EXPECT_EQ(fm->Version, "");
  EXPECT_TRUE(fm->Compatibility.empty());
  EXPECT_FALSE(fm->CompatibilitySet);
  EXPECT_FALSE(fm->MetadataSet);
  auto quoted = DecodeFrontmatter("name: \"null\"\n");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(quoted->Name, "null");
}

TEST(DecodeFrontmatterTest, MetadataKeepsTypesAndNesting) {
  auto fm = DecodeFrontmatter(
      "name: a\nmetadata:\n  author: Jane\n  count: 42\n  quoted: \"42\"\n  tags: [x, y]\n"
      "  nested:\n    deep: {k: v}\n");
  ASSERT_TRUE(fm.ok()) << fm.status().message();
  ASSERT_TRUE(fm->MetadataSet);
  const auto& m = fm->Metadata;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_TRUE(m.at("author").IsString());
  EXPECT_EQ(m.at("author").text, "Jane");
  EXPECT_EQ(m.at("count").kind, YamlValue::Kind::kInt);
  EXPECT_EQ(m.at("count").text, "42");
  EXPECT_TRUE(m.at("quoted").IsString());
  ASSERT_EQ(m.at("tags").kind, YamlValue::Kind::kSequence);
  EXPECT_EQ(m.at("tags").items.size(), 2u);
  const YamlValue& nested = m.at("nested");
  ASSERT_EQ(nested.kind, YamlValue::Kind::kMapping);
  ASSERT_EQ(nested.entries.size(), 1u);
  EXPECT_EQ(nested.entries[0].first.text, "deep");
  EXPECT_EQ(nested.entries[0].second.kind, YamlValue::Kind::kMapping);
}

TEST(DecodeFrontmatterTest, DecodingErrors) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"repeated key", "name: a\nname: b\n"},
      {"repeated unknown key", "x: 1\nx: 2\n"},
      {"repeated key inside metadata", "metadata:\n  a: 1\n  b: {c: 1, c: 2}\n"},
      {"top level scalar", "just text\n"},
      {"top level list", "- a\n- b\n"},
      {"list for a string", "name: [a, b]\n"},
      {"mapping for a string", "description: {a: b}\n"},
      {"mapping for a list", "allowed-tools: {a: b}\n"},
      {"scalar for metadata", "metadata: text\n"},
      {"list inside a string list", "compatibility: [[a]]\n"},
      {"malformed", "name: [unclosed\n"},
      {"bad indentation", "name: a\n  description: b: c\n"},
      {"self-referencing alias", "metadata:\n  x: &a [*a]\n"},
      {"alias expansion bomb",
       [] {
         std::string s = "metadata:\n  a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
         for (int i = 1; i < 8; ++i) {
           s += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
           for (int k = 0; k < 10; ++k) s += (k ? ", *a" : "*a") + std::to_string(i - 1);
           s += "]\n";
         }
         return s;
       }()},
  };
  for (const auto& [label, yaml] : cases) {
    auto fm = DecodeFrontmatter(yaml);
    ASSERT_FALSE(fm.ok()) << label;
    const std::string msg = fm.status().message();
    EXPECT_EQ(msg.rfind("failed to unmarshal YAML: ", 0), 0u) << label << ": " << msg;
    EXPECT_GT(msg.size(), std::string("failed to unmarshal YAML: ").size()) << label;
  }
}

// Positions in decoding errors are lines of SKILL.md (the opening "---" is
// line 1), whatever blank lines follow the opening line, and the text names
// no library.
TEST_F(ValidatorTest, DecodingErrorsGiveLinesOfSkillMd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\nname: x\ndescription: Use when: x\n---\n",
       "yaml: line 3, column 22: invalid nested block mapping on the same line"},
      {"---\r\n\r\nname: x\r\ndescription: Use when: x\r\n---\r\n",
       "yaml: line 4, column 22: invalid nested block mapping on the same line"},
      {"---\nname: x\ndescription: \"unclosed\n---\n",
       "yaml: line 3, column 15: double-quoted scalar without closing quote"},
      {"---\nname: [x\n---\n", "yaml: line 3, column 1: flow sequence without a closing bracket"},
      {"---\nname: x\nmetadata: *nowhere\n---\n",
       "yaml: line 3, column 11: unknown anchor \"nowhere\" referenced"},
      {"---\nname: x\nmetadata: text\n---\n",
       "line 3: cannot unmarshal !!str `text` into map[string]interface {}"},
      {"---\n\nname: a\nversion: 1\nname: b\n---\n",
       "line 5: mapping key \"name\" already defined at line 3"},
      {"---\n\nname: a\ndescription: \xc2\x9c\n---\n",
       "yaml: line 4, column 14: control character U+009C is not allowed"},
      // A byte-order mark where the YAML begins is no column; columns count
      // characters, not bytes.
      {"---\n\xEF\xBB\xBFname: x\ndescription: Use when: x\n---\n",
       "yaml: line 3, column 22: invalid nested block mapping on the same line"},
      {"---\nname: x\ndescription: \xC3\xA9 Use when: x\n---\n",
       "yaml: line 3, column 24: invalid nested block mapping on the same line"},
      // Text after the opening marker, and type errors in a CRLF file.
      {"---   \nname: x\ndescription: Use when: x\n---\n",
       "yaml: line 3, column 22: invalid nested block mapping on the same line"},
      {"---\r\n\r\n\r\nname: x\r\nmetadata: text\r\n---\r\n",
       "line 5: cannot unmarshal !!str `text` into map[string]interface {}"},
  };
  for (const auto& [content, want] : cases) {
    Write("SKILL.md", content);
    auto fm = NewValidator(root_).ParseFrontmatter();
    ASSERT_FALSE(fm.ok()) << content;
    EXPECT_EQ(fm.status().message(), "failed to unmarshal YAML: " + want) << content;
  }
}

// YAML the reader once took although it is malformed: each is refused.
TEST(DecodeFrontmatterTest, MalformedYamlIsRefused) {
  for (const char* yaml : {"description: \"unclosed\n", "top1:\n  key1: val1\ntop2\n", "a: b\n- c\n",
                           "name: a\n\tdescription: b\n", "a: 'x\n", "[a, b]]\n"}) {
    auto fm = DecodeFrontmatter(yaml);
    ASSERT_FALSE(fm.ok()) << yaml;
    EXPECT_EQ(fm.status().message().rfind("failed to unmarshal YAML: yaml: line ", 0), 0u)
        << fm.status().message();
  }
}

// YAML allows no control characters in its text (tab and line breaks
// aside), and the parser would take them into scalars, or, for a NUL, end
// the text there and drop the rest: each is refused where it stands. The
// same characters written as escapes are text, and so are NEL, no-break
// space and characters beyond the BMP.
TEST(DecodeFrontmatterTest, ControlCharactersAreRefused) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string yaml;
    std::string error;  // empty when the text decodes
    std::string description;
  };
  const std::vector<Case> cases = {
      {"C0 in a plain scalar",
       "name: a\ndescription: ab\x01"
       "cd\n",
       "line 2, column 16: control character U+0001 is not allowed", ""},
      {"NUL with text after it", "name: a\ndescription: ab\0cd\nlicense: MIT\n"s,
       "line 2, column 16: control character U+0000 is not allowed", ""},
      {"DEL", "description: x\x7f\n", "line 1, column 15: control character U+007F is not allowed", ""},
      {"C1 in a quoted scalar after other characters", "description: \"caf\xc3\xa9 \xc2\x80\"\n",
       "line 1, column 20: control character U+0080 is not allowed", ""},
      {"in a comment, CRLF lines", "name: a\r\n# note \x02\r\n",
       "line 2, column 8: control character U+0002 is not allowed", ""},
      {"U+FFFF", "description: \xef\xbf\xbf\n", "line 1, column 14: control character U+FFFF is not allowed",
       ""},
      {"tab", "description: a\tb\n", "", "a\tb"},
      {"escapes", "description: \"\\x01\\0\\x7f\"\n", "", "\x01\0\x7f"s},
      {"NEL, no-break space, emoji",
       "description: a\xc2\x85"
       "b\xc2\xa0\xf0\x9f\x99\x82\n",
       "",
       "a\xc2\x85"
       "b\xc2\xa0\xf0\x9f\x99\x82"},
  };
  for (const Case& c : cases) {
    auto fm = DecodeFrontmatter(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(fm.ok()) << c.label << ": " << fm.status().message();
      EXPECT_EQ(fm->Description, c.description) << c.label;
      continue;
    }
    ASSERT_FALSE(fm.ok()) << c.label;
    EXPECT_EQ(fm.status().message(), "failed to unmarshal YAML: yaml: " + c.error) << c.label;
  }
}

// The public skill format writes both list fields as one line of text:
// compatibility as the list's single item, allowed-tools as its parts.
TEST(DecodeFrontmatterTest, ListFieldsTakeTheirTextForms) {
  using List = std::vector<std::string>;
  struct Case {
    const char* yaml;
    List compatibility;
    List allowed_tools;
    bool set;
  };
  const std::vector<Case> cases = {
      {"compatibility: Requires Git and Python 3.11+\nallowed-tools: Bash, Read, Write, Edit\n",
       {"Requires Git and Python 3.11+"},
       {"Bash", "Read", "Write", "Edit"},
       true},
      {"compatibility: [claude, cursor]\nallowed-tools:\n  - Read\n  - Write\n",
       {"claude", "cursor"},
       {"Read", "Write"},
       true},
      {"compatibility: \"\"\nallowed-tools: \"\"\n", {""}, {}, true},
      {"compatibility: ~\nallowed-tools:\n", {}, {}, false},
      {"compatibility: >\n  Needs network\n  access\nallowed-tools: >-\n  Bash\n  Read\n",
       {"Needs network access\n"},
       {"Bash", "Read"},
       true},
      {"compatibility: 3.11\nallowed-tools: \" Bash Read,Write ,, Grep\\tGlob \"\n",
       {"3.11"},
       {"Bash", "Read", "Write", "Grep", "Glob"},
       true},
      {"allowed-tools: Bash(git add:*), Bash(git status:*) Read\n",
       {},
       {"Bash(git add:*)", "Bash(git status:*)", "Read"},
       true},
  };
  for (const Case& c : cases) {
    auto fm = DecodeFrontmatter(c.yaml);
    ASSERT_TRUE(fm.ok()) << c.yaml << ": " << fm.status().message();
    EXPECT_EQ(fm->AllowedTools, c.allowed_tools) << c.yaml;
    EXPECT_EQ(fm->AllowedToolsSet, c.set) << c.yaml;
    if (std::string(c.yaml).find("compatibility") == std::string::npos) continue;
    EXPECT_EQ(fm->Compatibility, c.compatibility) << c.yaml;
    EXPECT_EQ(fm->CompatibilitySet, c.set) << c.yaml;
  }
}

// A value in a type error is cut to its first 7 characters and "..." when
// it is longer than 10, so a file taken for frontmatter (a private key
// behind SKILL.md, say) is not echoed into reports.
TEST(DecodeFrontmatterTest, TypeErrorsShowShortValuesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n",
       "line 1: cannot unmarshal !!str `--BEGIN...` into SkillFrontmatter"},
      {"1234567890\n", "line 1: cannot unmarshal !!int `1234567890` into SkillFrontmatter"},
      {"0123456789a\n", "line 1: cannot unmarshal !!str `0123456...` into SkillFrontmatter"},
      {"name: [a]\n", "line 1: cannot unmarshal !!seq into string"},
      {"metadata: 日本語の長い値ですね。\n",
       "line 1: cannot unmarshal !!str `日本語の長い値...` into map[string]interface {}"},
      {"compatibility: {a: b}\n", "line 1: cannot unmarshal !!map into []string"},
      {"name: [x]\nallowed-tools:\n  k: v\n", "line 1: cannot unmarshal !!seq into string"},
      {"metadata: 12345678901\n", "line 1: cannot unmarshal !!int `1234567...` into map[string]interface {}"},
  };
  for (const auto& [yaml, want] : cases) {
    auto fm = DecodeFrontmatter(yaml);
    ASSERT_FALSE(fm.ok()) << yaml;
    EXPECT_EQ(fm.status().message(), "failed to unmarshal YAML: " + want);
  }
}

// Long scalars are classified by a forward scan: 30,000 digits and an x once
// crashed the reader through a recursive regex.
TEST(DecodeFrontmatterTest, LongScalarsAreTypedWithoutRecursion) {
  const std::string digits(30000, '1');
  const std::vector<std::pair<std::string, YamlValue::Kind>> cases = {
      {digits + "x", YamlValue::Kind::kString},
      {digits, YamlValue::Kind::kInt},
      {digits + ".5", YamlValue::Kind::kFloat},
      {"." + digits, YamlValue::Kind::kFloat},
      {digits + "e" + digits, YamlValue::Kind::kFloat},
      {digits + "e", YamlValue::Kind::kString},
      {std::string(1 << 20, '9') + "x", YamlValue::Kind::kString},
  };
  for (const auto& [text, kind] : cases) {
    auto fm = DecodeFrontmatter("name: " + text + "\nmetadata:\n  v: " + text + "\n");
    ASSERT_TRUE(fm.ok()) << fm.status().message();
    EXPECT_EQ(fm->Name, text);
    EXPECT_EQ(fm->Metadata["v"].kind, kind) << text.substr(text.size() - 3);
  }
}

// The float form of YAML 1.1, as a table.
TEST(DecodeFrontmatterTest, FloatForms) {
  const std::vector<std::pair<std::string, YamlValue::Kind>> cases = {
      {"1.5", YamlValue::Kind::kFloat},   {"-1.5", YamlValue::Kind::kFloat},
      {"+.5", YamlValue::Kind::kFloat},   {"1.", YamlValue::Kind::kFloat},
      {"1e5", YamlValue::Kind::kFloat},   {"1.5E-3", YamlValue::Kind::kFloat},
      {".5e+2", YamlValue::Kind::kFloat}, {".inf", YamlValue::Kind::kFloat},
      {"12", YamlValue::Kind::kInt},      {".", YamlValue::Kind::kString},
      {"--", YamlValue::Kind::kString},   {"1e", YamlValue::Kind::kString},
      {"e5", YamlValue::Kind::kString},   {"1.5.5", YamlValue::Kind::kString},
      {"1e5x", YamlValue::Kind::kString}, {"1 ", YamlValue::Kind::kInt},
      {"+-1", YamlValue::Kind::kString},  {"1.2.3", YamlValue::Kind::kString},
  };
  for (const auto& [text, kind] : cases) {
    auto fm = DecodeFrontmatter("metadata:\n  v: " + text + "\n");
    ASSERT_TRUE(fm.ok()) << text << ": " << fm.status().message();
    EXPECT_EQ(fm->Metadata["v"].kind, kind) << text;
  }
}

// ---- field rules ----

struct RuleCase {
  std::string name;
  std::string description;
  std::string version;
  std::vector<std::string> messages;  // "E:..." or "W:..."
};

const char kPatternError[] =
    "E:SKILL.md: field 'name' must match pattern ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$ (lowercase alphanumeric "
    "with hyphens, cannot start/end with hyphen)";
const char kHyphenError[] = "E:SKILL.md: field 'name' cannot contain consecutive hyphens";

std::string Repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(ValidateFrontmatterTest, Rules) {
  const std::string desc = "d";
  const std::vector<RuleCase> cases = {
      {"my-skill", desc, "", {}},
      {"a", desc, "", {}},
      {"a1-b2", desc, "", {}},
      {std::string(64, 'a'), desc, "", {}},
      {"", desc, "", {"E:SKILL.md: missing required field 'name'"}},
      {std::string(65, 'a'), desc, "", {"E:SKILL.md: field 'name' must be 1-64 characters, got 65"}},
      {std::string(63, 'A') + "--", desc, "", {"E:SKILL.md: field 'name' must be 1-64 characters, got 65"}},
      {"My-Skill", desc, "", {kPatternError}},
      {"my_skill", desc, "", {kPatternError}},
      {"a-", desc, "", {kPatternError}},
      {"-a", desc, "", {kPatternError}},
      {"abc\n", desc, "", {kPatternError}},
      {"a--b", desc, "", {kHyphenError}},
      {"-a--", desc, "", {kPatternError, kHyphenError}},
      {"a", "", "", {"E:SKILL.md: missing required field 'description'"}},
      {"",
       "",
       "",
       {"E:SKILL.md: missing required field 'name'", "E:SKILL.md: missing required field 'description'"}},
      {"a", std::string(1024, 'x'), "", {}},
      {"a",
       std::string(1025, 'x'),
       "",
       {"E:SKILL.md: field 'description' must be 1-1024 characters, got 1025"}},
      // Lengths are characters: 400 euro signs are 1,200 bytes but within the
      // limit, 1,025 are over it by one.
      {"a", Repeat("\xE2\x82\xAC", 400), "", {}},
      {"a",
       Repeat("\xE2\x82\xAC", 1025),
       "",
       {"E:SKILL.md: field 'description' must be 1-1024 characters, got 1025"}},
      {"a",
       Repeat("\xFF", 1025),
       "",
       {"E:SKILL.md: field 'description' must be 1-1024 characters, got 1025"}},
      {Repeat("\xC3\xA9", 64), desc, "", {kPatternError}},
      {Repeat("\xC3\xA9", 65), desc, "", {"E:SKILL.md: field 'name' must be 1-64 characters, got 65"}},
      {"a", desc, "1.2.3", {}},
      {"a", desc, "v1.2.3", {}},
      {"a", desc, "1.2.3-beta.1", {}},
      {"a", desc, "1.2.3.4", {}},
      {"a",
       desc,
       "1.0",
       {"W:SKILL.md: field 'version' should be a valid semantic version (e.g., 1.0.0), got '1.0'"}},
      {"a",
       desc,
       "2",
       {"W:SKILL.md: field 'version' should be a valid semantic version (e.g., 1.0.0), got '2'"}},
      {"a",
       desc,
       "V1.2.3",
       {"W:SKILL.md: field 'version' should be a valid semantic version (e.g., 1.0.0), got 'V1.2.3'"}},
      {"a",
       desc,
       "1.2.x",
       {"W:SKILL.md: field 'version' should be a valid semantic version (e.g., 1.0.0), got '1.2.x'"}},
      {"a",
       desc,
       "latest",
       {"W:SKILL.md: field 'version' should be a valid semantic version (e.g., 1.0.0), got 'latest'"}},
      {"a",
       desc,
       "1.2.3\nx",
       {"W:SKILL.md: field 'version' should be a valid semantic version (e.g., 1.0.0), got '1.2.3\nx'"}},
      {"Bad",
       "",
       "x",
       {kPatternError, "E:SKILL.md: missing required field 'description'",
        "W:SKILL.md: field 'version' should be a valid semantic version (e.g., 1.0.0), got 'x'"}},
  };
  Validator v = NewValidator("/nonexistent");
  for (const auto& c : cases) {
    SkillFrontmatter fm;
    fm.Name = c.name;
    fm.Description = c.description;
    fm.Version = c.version;
    std::vector<std::string> got;
    for (const auto& issue : v.ValidateFrontmatter(fm)) {
      got.push_back((issue.Level == "error" ? "E:" : issue.Level == "warning" ? "W:" : "?:") + issue.Message);
      // Each finding names the field it is about, for readers that group them.
      const char* field = issue.Field == IssueField::kName          ? "field 'name'"
                          : issue.Field == IssueField::kDescription ? "field 'description'"
                          : issue.Field == IssueField::kVersion     ? "field 'version'"
                                                                    : "no field";
      EXPECT_NE(issue.Message.find(field), std::string::npos) << field << ": " << issue.Message;
    }
    EXPECT_EQ(got, c.messages) << "name=" << c.name << " version=" << c.version;
  }
}

// ---- sensitive names and the walk ----

TEST(SensitiveGlobTest, MatchesWholeNamesWithLeadingDots) {
  struct Case {
    const char* name;
    bool sensitive;
  };
  const std::vector<Case> cases = {
      {".env", true},
      {".env.", true},
      {".env.local", true},
      {"env", false},
      {"credentials", true},
      {"credentials.json", true},
      {"Credentials", false},
      {"my-credentials", false},
      {"server.key", true},
      {".key", true},
      {".old.key", true},
      {"key", false},
      {"cert.pem", true},
      {"a.p12", true},
      {"a.pfx", true},
      {"id_rsa", true},
      {"id_rsa.pub", true},
      {"id_ed25519", true},
      {"id_ed25519.pub", true},
      {".npmrc", true},
      {".pypirc", true},
      {".netrc", true},
      {"x.secret", true},
      {"x.secrets", true},
      {".htpasswd", true},
      {"shadow", true},
      {"passwd", true},
      {"a.keystore", true},
      {"a.jks", true},
      {"token", true},
      {"token.txt", true},
      {"tokens", false},
      {".git-credentials", true},
      {".ssh", true},
      {"README.md", false},
      {"SKILL.md", false},
      {"server.key.bak", false},
  };
  for (const auto& c : cases) {
    auto dir = base::TempDir::Create("validator-glob");
    ASSERT_TRUE(dir.ok());
    WriteTestFile(dir->path() + "/" + c.name, "x");
    auto found = NewValidator(dir->path()).DetectSensitiveFiles();
    ASSERT_TRUE(found.ok()) << found.status().message();
    if (c.sensitive) {
      EXPECT_EQ(*found, std::vector<std::string>{c.name}) << c.name;
    } else {
      EXPECT_TRUE(found->empty()) << c.name;
    }
  }
}

TEST_F(ValidatorTest, SensitiveFilesInWalkOrderAndGitSkipped) {
  Write(".env", "A=1");
  Write("config/.env.production", "B=2");
  Write("keys/server.pem", "pem");
  Write(".git/credentials", "secret-in-git");
  Write("sub/.git/token", "t");
  auto found = NewValidator(root_).DetectSensitiveFiles();
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(*found, (std::vector<std::string>{".env", "config/.env.production", "keys/server.pem"}));
  auto size = NewValidator(root_).EstimateSize();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->file_count, 3);
  EXPECT_EQ(size->total_bytes, 3 + 3 + 3);
}

// The secrets a publish refuses: the sensitive names, less templates,
// public keys, code and text, public-only PEM files and empty files; and
// every file below .ssh. What .skillignore leaves out is not looked at.
TEST_F(ValidatorTest, SecretFilesThatPublishRefuses) {
  const std::string kPrivate = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n";
  const std::string kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string path;
    std::string content;
    bool secret;
  };
  const Case cases[] = {
      {".env", "API_KEY=1", true},
      {".env.example", "API_KEY=", false},
      {".env.sample", "API_KEY=", false},
      {".env.template", "API_KEY=", false},
      {".env.local", "API_KEY=2", true},
      {".env.production", "API_KEY=3", true},
      {"app/.env.EXAMPLE", "API_KEY=", false},
      {"scripts/credentials.py", "def load(): ...", false},
      {"docs/credentials.md", "# How to get credentials", false},
      {"credentials", "user:pass", true},
      {"credentials.json", "{\"private_key\": \"x\"}", true},
      {"credentials.sample.json", "{}", false},
      {"token", "ghp_x", true},
      {"token.json", "{}", true},
      {"lib/token.ts", "export const x = 1", false},
      {"keys/id_rsa", kPrivate, true},
      {"keys/id_rsa.pub", "ssh-rsa AAAA", false},
      {"tls/server.pem", kCert + kPrivate, true},
      {"tls/ca.pem", kCert + kCert, false},
      {"tls/bundle.key", "\x30\x82\x04binary", true},
      {"home/.ssh/config", "Host x", true},
      {"home/.ssh/known_hosts.pub", "x", false},
      {".npmrc", "//registry/:_authToken=x", true},
      {"empty/.env", "", false},  // nothing to leak
      {"ignored/.env", "API_KEY=4", false},
      {".git/credentials", "x", false},
      {"README.md", "secrets: none", false},
  };
  for (const Case& c : cases) Write(c.path, c.content);
  Write(".skillignore", "ignored/\n");
  std::vector<std::string> want;
  for (const Case& c : cases) {
    if (c.secret) want.push_back(c.path);
  }
  std::sort(want.begin(), want.end());  // walk order here is byte order of the paths
  auto found = NewValidator(root_).DetectSecretFiles();
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(*found, want);
}

// .skillignore takes what it leaves out, and itself, out of the report:
// names, counts and size.
TEST_F(ValidatorTest, SkillignoreLeavesEntriesOutOfTheReport) {
  Write("SKILL.md", kGoodSkill);
  Write(".env", "A=1");
  Write("notes/todo.txt", "1234567890");
  Write("keep.txt", "k");
  Write(".skillignore", ".env\nnotes/\n");
  ValidationResult r = MustValidate();
  EXPECT_TRUE(r.SensitiveFiles.empty());
  EXPECT_EQ(r.FileCount, 2);
  EXPECT_EQ(r.TotalSize, static_cast<int64_t>(sizeof kGoodSkill - 1 + 1));
  EXPECT_FALSE(r.HasErrors);

  Symlink("/etc/passwd", "link");
  ASSERT_EQ(::unlink((root_ + "/.skillignore").c_str()), 0);
  Symlink(root_ + "/keep.txt", ".skillignore");
  auto refused = NewValidator(root_).Validate();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "failed to walk directory: failed to read .skillignore: " + root_ +
                                            "/.skillignore: is a symbolic link, not followed");
}

TEST_F(ValidatorTest, SensitiveDirectoryIsEnteredAndCaseMatters) {
  Write("Credentials/a.txt", "x");
  Write("credentials/b.txt", "x");
  Write(".ssh/id_rsa", "x");
  Write(".git", "a plain file named .git is ordinary");
  auto found = NewValidator(root_).DetectSensitiveFiles();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (std::vector<std::string>{".ssh", ".ssh/id_rsa", "credentials"}));
  auto size = NewValidator(root_).EstimateSize();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->file_count, 4);  // .git as a file counts
}

TEST_F(ValidatorTest, EntriesWithDirectoryPartMatchPathTail) {
  Write("home/.docker/config.json", "{}");
  Write("config.json", "{}");
  Write(".aws/credentials", "x");
  auto found = NewValidator(root_).DetectSensitiveFiles();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (std::vector<std::string>{".aws/credentials", "home/.docker/config.json"}));
}

TEST_F(ValidatorTest, SensitiveRootIsReportedAsDot) {
  std::string token = dir_->path() + "/token";
  ASSERT_EQ(::mkdir(token.c_str(), 0755), 0);
  auto found = NewValidator(token).DetectSensitiveFiles();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::vector<std::string>{"."});
}

TEST_F(ValidatorTest, WalkOrderIsBytewisePerDirectory) {
  Write("b.id_rsa", "");  // not sensitive: the pattern is id_rsa.*
  Write("a/token", "");
  Write("a.b/token", "");
  Write("B/token", "");
  Write("_/token", "");
  auto found = NewValidator(root_).DetectSensitiveFiles();
  ASSERT_TRUE(found.ok());
  // A directory's contents come right after it, before its later siblings.
  EXPECT_EQ(*found, (std::vector<std::string>{"B/token", "_/token", "a/token", "a.b/token"}));
}

TEST_F(ValidatorTest, LinksAreNotFollowed) {
  Write("SKILL.md", kGoodSkill);
  std::string outside = dir_->path() + "/outside";
  WriteTestFile(outside + "/token", std::string(1000, 'x'));
  Symlink(outside, "linkdir");
  Symlink("/nonexistent/target", "dangling");
  auto size = NewValidator(root_).EstimateSize();
  ASSERT_TRUE(size.ok()) << size.status().message();
  EXPECT_EQ(size->file_count, 3);
  EXPECT_EQ(size->total_bytes, static_cast<int64_t>(sizeof(kGoodSkill) - 1 + outside.size() +
                                                    std::string("/nonexistent/target").size()));
  auto found = NewValidator(root_).DetectSensitiveFiles();
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST_F(ValidatorTest, RootLinkIsOneEntryButSkillMdIsFound) {
  Write("SKILL.md", kGoodSkill);
  std::string link = dir_->path() + "/link";
  ASSERT_EQ(::symlink(root_.c_str(), link.c_str()), 0);
  auto r = NewValidator(link).Validate();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->SkillMDValid);
  EXPECT_EQ(r->SkillMDPath, link + "/SKILL.md");
  EXPECT_EQ(r->FileCount, 1);
  EXPECT_EQ(r->TotalSize, static_cast<int64_t>(root_.size()));
  EXPECT_FALSE(r->HasErrors);
}

TEST_F(ValidatorTest, GitRootIsSkippedWhole) {
  std::string git = dir_->path() + "/.git";
  WriteTestFile(git + "/token", "x");
  auto size = NewValidator(git).EstimateSize();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->file_count, 0);
}

TEST_F(ValidatorTest, UnlistableDirectoryFailsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  Write("SKILL.md", kGoodSkill);
  Mkdir("locked");
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0), 0);
  auto r = NewValidator(root_).Validate();
  ::chmod((root_ + "/locked").c_str(), 0755);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("failed to walk directory: ", 0), 0u) << r.status().message();
  auto size = NewValidator(root_).EstimateSize();
  EXPECT_TRUE(size.ok());
}

// ---- Validate as a whole ----

TEST_F(ValidatorTest, EmptyDirectory) {
  ValidationResult r = MustValidate();
  EXPECT_FALSE(r.SkillMDValid);
  EXPECT_EQ(r.SkillMDPath, "");
  EXPECT_TRUE(r.HasErrors);
  EXPECT_EQ(r.Errors, std::vector<std::string>{"SKILL.md not found or empty"});
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_TRUE(r.Issues.empty());
  EXPECT_EQ(r.TotalSize, 0);
  EXPECT_EQ(r.FileCount, 0);
  EXPECT_FALSE(r.Frontmatter.has_value());
}

TEST_F(ValidatorTest, UnusableSkillMdKeepsItsPath) {
  Write("SKILL.md", "");
  ValidationResult r = MustValidate();
  EXPECT_FALSE(r.SkillMDValid);
  EXPECT_EQ(r.SkillMDPath, root_ + "/SKILL.md");
  EXPECT_FALSE(r.Frontmatter.has_value());
  EXPECT_TRUE(r.Issues.empty());

  ASSERT_EQ(::unlink((root_ + "/SKILL.md").c_str()), 0);
  Mkdir("SKILL.md");
  r = MustValidate();
  EXPECT_FALSE(r.SkillMDValid);
  EXPECT_EQ(r.SkillMDPath, root_ + "/SKILL.md");
}

// A SKILL.md that is a symbolic link is an error finding, whatever it points
// at, and its target is never read: not by the check, not by the frontmatter
// reader (which the packer also uses).
TEST_F(ValidatorTest, SkillMdLinkIsAnErrorAndItsTargetIsNeverRead) {
  const std::string key = dir_->path() + "/id_ed25519";
  WriteTestFile(key, "---\nname: private-key-name\ndescription: KEYMATERIAL\n---\n");
  Write("README.md", "x");
  const std::vector<std::pair<const char*, std::string>> targets = {
      {"file outside", key}, {"file inside", "README.md"}, {"dangling", "/nonexistent"}, {"directory", "."}};
  for (const auto& [label, target] : targets) {
    ::unlink((root_ + "/SKILL.md").c_str());
    Symlink(target, "SKILL.md");
    ValidationResult r = MustValidate();
    EXPECT_FALSE(r.SkillMDValid) << label;
    EXPECT_EQ(r.SkillMDPath, root_ + "/SKILL.md") << label;
    EXPECT_TRUE(r.HasErrors) << label;
    EXPECT_EQ(r.Errors, std::vector<std::string>{std::string(kSkillMDLinkError)}) << label;
    ASSERT_EQ(r.Issues.size(), 1u) << label;
    EXPECT_EQ(r.Issues[0].Level, "error");
    EXPECT_EQ(r.Issues[0].Message, kSkillMDLinkError);
    EXPECT_FALSE(r.Frontmatter.has_value()) << label;

    auto fm = NewValidator(root_).ParseFrontmatter();
    ASSERT_FALSE(fm.ok()) << label;
    EXPECT_EQ(fm.status().message().rfind("failed to read SKILL.md: ", 0), 0u) << fm.status().message();
    EXPECT_EQ(fm.status().message().find("KEYMATERIAL"), std::string::npos);
  }
}

// The frontmatter reader takes regular files only: a FIFO would block it.
TEST_F(ValidatorTest, FrontmatterReaderRefusesSpecialFiles) {
  ASSERT_EQ(::mkfifo((root_ + "/SKILL.md").c_str(), 0644), 0);
  auto fm = NewValidator(root_).ParseFrontmatter();
  ASSERT_FALSE(fm.ok());
  EXPECT_NE(fm.status().message().find("not a regular file"), std::string::npos) << fm.status().message();
}

TEST_F(ValidatorTest, SkillMdPathIsJoinedCleanly) {
  Write("SKILL.md", kGoodSkill);
  auto check = NewValidator(root_ + "/./").ValidateSkillMD();
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(check->valid);
  EXPECT_EQ(check->path, root_ + "/SKILL.md");
}

TEST_F(ValidatorTest, SourceThatIsAFileFailsTheLookup) {
  Write("file", "x");
  auto r = NewValidator(root_ + "/file").Validate();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("failed to stat SKILL.md: ", 0), 0u) << r.status().message();
}

TEST_F(ValidatorTest, GoodSkillHasNoFindings) {
  Write("SKILL.md", kGoodSkill);
  ValidationResult r = MustValidate(50 << 20);
  EXPECT_TRUE(r.SkillMDValid);
  EXPECT_FALSE(r.HasErrors);
  EXPECT_TRUE(r.Issues.empty());
  ASSERT_TRUE(r.Frontmatter.has_value());
  EXPECT_EQ(r.Frontmatter->Name, "my-skill");
  EXPECT_EQ(r.SizeLimit, 50 << 20);
  EXPECT_FALSE(r.SizeLimitExceeded);
}

TEST_F(ValidatorTest, FindingsKeepTheirOrder) {
  Write("SKILL.md", "---\nname: Bad\nversion: 1.0\n---\n");
  Write("token", std::string(2000, 'x'));
  ValidationResult r = MustValidate(1000);
  const std::string pattern = std::string(kPatternError).substr(2);
  const std::string version =
      "SKILL.md: field 'version' should be a valid semantic version (e.g., 1.0.0), got '1.0'";
  const std::string size =
      "Size limit exceeded: " + std::to_string(r.TotalSize) + " bytes (limit: 1000 bytes)";
  ASSERT_EQ(r.Issues.size(), 5u);
  EXPECT_EQ(r.Issues[0].Level, "warning");
  EXPECT_EQ(r.Issues[0].Message, "Sensitive file detected: token");
  EXPECT_EQ(r.Issues[1].Message, pattern);
  EXPECT_EQ(r.Issues[2].Message, "SKILL.md: missing required field 'description'");
  EXPECT_EQ(r.Issues[3].Level, "warning");
  EXPECT_EQ(r.Issues[3].Message, version);
  EXPECT_EQ(r.Issues[4].Level, "error");
  EXPECT_EQ(r.Issues[4].Message, size);
  EXPECT_EQ(r.Errors,
            (std::vector<std::string>{pattern, "SKILL.md: missing required field 'description'", size}));
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{"Found 1 sensitive file(s)", version}));
  EXPECT_TRUE(r.HasErrors);
  EXPECT_TRUE(r.SizeLimitExceeded);
}

TEST_F(ValidatorTest, FrontmatterProblemsAsFindings) {
  Write("SKILL.md", "# no frontmatter\n");
  ValidationResult r = MustValidate();
  EXPECT_FALSE(r.HasErrors);
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"SKILL.md has no YAML frontmatter"});
  ASSERT_EQ(r.Issues.size(), 1u);
  EXPECT_EQ(r.Issues[0].Message, "SKILL.md: no YAML frontmatter found");

  Write("SKILL.md", "---\nname: a\nname: b\n---\n");
  r = MustValidate();
  EXPECT_TRUE(r.HasErrors);
  EXPECT_FALSE(r.Frontmatter.has_value());
  ASSERT_EQ(r.Issues.size(), 1u);
  EXPECT_EQ(r.Issues[0].Level, "error");
  EXPECT_EQ(r.Issues[0].Message.rfind("SKILL.md: failed to parse frontmatter: failed to unmarshal YAML: ", 0),
            0u)
      << r.Issues[0].Message;
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].rfind("Failed to parse frontmatter: failed to unmarshal YAML: ", 0), 0u);

  Write("SKILL.md", "---\n---\n");
  r = MustValidate();
  ASSERT_TRUE(r.Frontmatter.has_value());
  EXPECT_EQ(r.Errors, (std::vector<std::string>{"SKILL.md: missing required field 'name'",
                                                "SKILL.md: missing required field 'description'"}));
}

TEST_F(ValidatorTest, SizeLimitBoundary) {
  Write("SKILL.md", kGoodSkill);
  const int64_t total = sizeof(kGoodSkill) - 1;
  ValidationResult at = MustValidate(total);
  EXPECT_FALSE(at.SizeLimitExceeded);
  EXPECT_FALSE(at.HasErrors);
  ValidationResult over = MustValidate(total - 1);
  EXPECT_TRUE(over.SizeLimitExceeded);
  EXPECT_EQ(over.Errors, std::vector<std::string>{"Size limit exceeded: " + std::to_string(total) +
                                                  " bytes (limit: " + std::to_string(total - 1) + " bytes)"});
  ValidationResult none = MustValidate(-5);
  EXPECT_EQ(none.SizeLimit, 0);
  EXPECT_FALSE(none.SizeLimitExceeded);

  auto check = NewValidator(root_).CheckSizeLimit(total - 1);
  EXPECT_TRUE(check.exceeded);
  EXPECT_EQ(check.total_bytes, total);
  auto gone = NewValidator(root_ + "/missing").CheckSizeLimit(1);
  EXPECT_FALSE(gone.exceeded);
  EXPECT_EQ(gone.total_bytes, 0);
}

TEST_F(ValidatorTest, PreviewManifest) {
  Write("SKILL.md", kGoodSkill);
  Write("extra.txt", "12345");
  ManifestPreview p = NewValidator(root_).PreviewManifest("my-skill", "1.2.3");
  EXPECT_EQ(p.MediaType, "application/vnd.agent.skill.v1+json");
  EXPECT_EQ(p.LayerCount, 1);
  EXPECT_EQ(p.TotalSize, static_cast<int64_t>(sizeof(kGoodSkill) - 1 + 5));
  EXPECT_EQ(p.Annotations, (std::map<std::string, std::string>{{"org.agent.skill.name", "my-skill"},
                                                               {"org.agent.skill.version", "1.2.3"}}));
  EXPECT_EQ(NewValidator(root_ + "/missing").PreviewManifest("a", "b").TotalSize, 0);
}

// ---- JSON form ----

TEST(ValidationJsonTest, FieldOrderNullsAndMetadata) {
  auto fm = DecodeFrontmatter(
      "name: a\ndescription: <b> & c\nversion: 1.0\ncompatibility: []\n"
      "metadata:\n  z: 1.0\n  a: [true, ~, 0x10, 1.5]\n  m: {k: v}\n");
  ASSERT_TRUE(fm.ok()) << fm.status().message();
  ValidationResult r;
  r.SkillMDValid = true;
  r.SkillMDPath = "/s/SKILL.md";
  r.TotalSize = 10;
  r.FileCount = 1;
  r.Frontmatter = *fm;
  r.Issues.push_back({"warning", "w"});
  auto j = ValidationResultToJson(r);
  ASSERT_TRUE(j.ok()) << j.status().message();
  EXPECT_EQ(base::json::Write(*j),
            "{\n"
            "  \"SkillMDValid\": true,\n"
            "  \"SkillMDPath\": \"/s/SKILL.md\",\n"
            "  \"SensitiveFiles\": null,\n"
            "  \"TotalSize\": 10,\n"
            "  \"FileCount\": 1,\n"
            "  \"HasErrors\": false,\n"
            "  \"Errors\": null,\n"
            "  \"Warnings\": null,\n"
            "  \"Frontmatter\": {\n"
            "    \"Name\": \"a\",\n"
            "    \"Description\": \"\\u003cb\\u003e \\u0026 c\",\n"
            "    \"Version\": \"1.0\",\n"
            "    \"License\": \"\",\n"
            "    \"Compatibility\": [],\n"
            "    \"Metadata\": {\n"
            "      \"a\": [\n"
            "        true,\n"
            "        null,\n"
            "        16,\n"
            "        1.5\n"
            "      ],\n"
            "      \"m\": {\n"
            "        \"k\": \"v\"\n"
            "      },\n"
            "      \"z\": 1\n"
            "    },\n"
            "    \"AllowedTools\": null\n"
            "  },\n"
            "  \"Issues\": [\n"
            "    {\n"
            "      \"Level\": \"warning\",\n"
            "      \"Message\": \"w\"\n"
            "    }\n"
            "  ],\n"
            "  \"SizeLimit\": 0,\n"
            "  \"SizeLimitExceeded\": false\n"
            "}");
}

// Wide mappings (top-level metadata and nested) come out whole and in key
// order; they are built by appending, since keyed insertion was quadratic.
TEST(ValidationJsonTest, WideMappingsKeepEveryKeyInOrder) {
  std::string yaml = "metadata:\n  nested:\n";
  for (int i = 2999; i >= 0; --i) yaml += "    n" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  for (int i = 2999; i >= 0; --i) yaml += "  k" + std::to_string(i) + ": v\n";
  auto fm = DecodeFrontmatter(yaml);
  ASSERT_TRUE(fm.ok()) << fm.status().message();
  auto json = FrontmatterToJson(*fm);
  ASSERT_TRUE(json.ok()) << json.status().message();
  const base::json::Value& meta = (*json)["Metadata"];
  ASSERT_EQ(meta.size(), 3001u);
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(meta["k42"], "v");
  const base::json::Value& nested = meta["nested"];
  ASSERT_EQ(nested.size(), 3000u);
  EXPECT_EQ(nested.begin().key(), "n0");
  EXPECT_EQ(nested["n2999"], 2999);
}

TEST(ValidationJsonTest, NonStringKeysHaveNoJsonForm) {
  auto fm = DecodeFrontmatter("name: a\nmetadata:\n  m:\n    1: one\n");
  ASSERT_TRUE(fm.ok()) << fm.status().message();
  ValidationResult r;
  r.Frontmatter = *fm;
  EXPECT_FALSE(ValidationResultToJson(r).ok());
  auto top = DecodeFrontmatter("name: a\nmetadata:\n  1: one\n");  // top-level keys are read as text
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->Metadata.count("1"), 1u);
}

}  // namespace
}  // namespace vex::skill
