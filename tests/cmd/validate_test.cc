// The validate command through the built binary: the text report line by
// line with its exit status, the JSON report, and the failures that come back
// through the command shell. parseSize and formatBytes are checked directly.
#include "cmd/validate.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/process.h"

namespace vex::cmd {
namespace {

using testing::ProcessResult;
using testing::RunVex;
using testing::WriteTestFile;

TEST(ParseSizeTest, Table) {
  const std::vector<std::pair<std::string, int64_t>> ok = {
      {"50MB", 52428800}, {"1.5GB", 1610612736}, {"512kb", 524288}, {"100 MB", 104857600}, {"2048b", 2048},
      {"1000", 1000},     {"0.5KB", 512},        {"0", 0},          {"  7 kB  ", 7168},    {"1.9", 1},
      {"-5MB", -5242880}, {"1e3", 1000},         {"1e30GB", 0},  // does not fit: no limit
  };
  for (const auto& [in, want] : ok) {
    auto got = parseSize(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.status().message();
    EXPECT_EQ(*got, want) << in;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "size cannot be empty"},
      {"   ", "size cannot be empty"},
      {"5M", "invalid size number: 5M"},
      {"MB", "invalid size format: MB"},
      {" b ", "invalid size format: b"},
      {"10TB", "invalid size number: 10TB"},
      {"1 0MB", "invalid size number: 1 0MB"},
      {"abcMB", "invalid size number: abcMB"},
  };
  for (const auto& [in, want] : bad) {
    auto got = parseSize(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.status().message(), want) << in;
  }
}

TEST(FormatBytesTest, Table) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},       {1023, "1023 B"},      {1024, "1.0 KB"},       {1280, "1.2 KB"},
      {1536, "1.5 KB"}, {52428800, "50.0 MB"}, {1073741824, "1.0 GB"}, {2199023255552, "2048.0 GB"},
      {-5, "-5 B"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatBytes(in), want) << in;
}

class ValidateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("validate-cmd");
    ASSERT_TRUE(dir.ok()) << dir.status().message();
    tmp_.emplace(std::move(dir).value());
    skill_ = tmp_->path() + "/my-skill";
    home_ = tmp_->path() + "/home";
    ASSERT_EQ(::mkdir(skill_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
  }
  void Write(const std::string& rel, const std::string& content) {
    WriteTestFile(skill_ + "/" + rel, content);
  }
  ProcessResult Run(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), "validate");
    testing::ProcessOptions opts;
    opts.cwd = cwd.empty() ? skill_ : cwd;
    opts.env["HOME"] = home_;
    return RunVex(args, opts);
  }
  static std::string Lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  std::optional<base::TempDir> tmp_;
  std::string skill_;
  std::string home_;
};

const char kGood[] = "---\nname: my-skill\ndescription: A skill\nversion: 1.0.0\n---\n# Body\n";  // 66 bytes

TEST_F(ValidateCommandTest, GoodSkillPasses) {
  Write("SKILL.md", kGood);
  ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            Lines({"✓ Validating skill structure...", "  ✓ SKILL.md exists and is valid",
                   "  ✓ YAML frontmatter parsed successfully", "  ✓ Required fields: name ✓, description ✓",
                   "  ✓ name format valid: my-skill", "  ✓ No sensitive files detected",
                   "  ✓ Size: 66 B (limit: 50.0 MB) ✓", "", "Validation passed!"}));
}

TEST_F(ValidateCommandTest, MissingSkillMdFailsWithZeroWarnings) {
  ProcessResult r = Run({"--directory", skill_}, tmp_->path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Lines({"✓ Validating skill structure...", "  ✗ SKILL.md: not found or empty",
                          "  ✓ No sensitive files detected", "  ✓ Size: 0 B (limit: 50.0 MB) ✓", "",
                          "Validation failed with 0 warning(s)."}));
}

TEST_F(ValidateCommandTest, MalformedFrontmatter) {
  Write("SKILL.md", "---\nname: [oops\n---\n");
  ProcessResult r = Run({"-d", "."});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  const std::string prefix = Lines({"✓ Validating skill structure...", "  ✓ SKILL.md exists and is valid"}) +
                             "  ✗ SKILL.md: failed to parse frontmatter: failed to unmarshal YAML: ";
  EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  const std::string suffix = Lines({"  ✓ No sensitive files detected", "  ✓ Size: 20 B (limit: 50.0 MB) ✓",
                                    "", "Validation failed with 1 error(s)."});
  ASSERT_GE(r.out.size(), suffix.size());
  EXPECT_EQ(r.out.substr(r.out.size() - suffix.size()), suffix) << r.out;
}

TEST_F(ValidateCommandTest, NoFrontmatterWarnsAndStrictFails) {
  Write("SKILL.md", "# Just text\n");
  const std::string body =
      Lines({"✓ Validating skill structure...", "  ✓ SKILL.md exists and is valid",
             "  ⚠ SKILL.md: no YAML frontmatter found", "  ✓ No sensitive files detected",
             "  ✓ Size: 12 B (limit: 50.0 MB) ✓", ""});
  ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, body + "Validation passed with 1 warning(s).\n");
  ProcessResult strict = Run({"--strict"});
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_EQ(strict.err, "");
  EXPECT_EQ(strict.out, body + "Validation passed but with 1 warning(s) (strict mode).\n");
}

TEST_F(ValidateCommandTest, MissingNameAndBadVersion) {
  Write("SKILL.md", "---\ndescription: d\nversion: 1.0\n---\n");
  ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.out,
      Lines({"✓ Validating skill structure...", "  ✓ SKILL.md exists and is valid",
             "  ✓ YAML frontmatter parsed successfully", "  ✗ Missing required field: name",
             "  ✗ SKILL.md: missing required field 'name'",
             "  ⚠ SKILL.md: field 'version' should be a valid semantic version (e.g., 1.0.0), got '1.0'",
             "  ✓ No sensitive files detected", "  ✓ Size: 36 B (limit: 50.0 MB) ✓", "",
             "Validation failed with 1 error(s) and 1 warning(s)."}));
}

TEST_F(ValidateCommandTest, InvalidNameFormat) {
  Write("SKILL.md", "---\nname: My-Skill\ndescription: d\n---\n");
  ProcessResult r = Run({"--max-size", "0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Lines({"✓ Validating skill structure...", "  ✓ SKILL.md exists and is valid",
                          "  ✓ YAML frontmatter parsed successfully", "  ✗ name format invalid: My-Skill",
                          "  ✗ SKILL.md: field 'name' must match pattern ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$ "
                          "(lowercase alphanumeric with hyphens, cannot start/end with hyphen)",
                          "  ✓ No sensitive files detected", "  ✓ Size: 38 B", "",
                          "Validation failed with 1 error(s)."}));
}

TEST_F(ValidateCommandTest, SensitiveFilesAreWarnings) {
  Write("SKILL.md", kGood);
  Write(".env", "A=1\n");
  Write("keys/id_rsa", "k\n");
  Write(".git/config", "ignored");
  ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Lines({"✓ Validating skill structure...", "  ✓ SKILL.md exists and is valid",
                          "  ✓ YAML frontmatter parsed successfully",
                          "  ✓ Required fields: name ✓, description ✓", "  ✓ name format valid: my-skill",
                          "  ⚠ Sensitive file detected: .env", "  ⚠ Sensitive file detected: keys/id_rsa",
                          "  ✓ Size: 72 B (limit: 50.0 MB) ✓", "", "Validation passed with 2 warning(s)."}));
}

// A finding is grouped by the field it is about, not by the words in its
// text: a sensitive file whose path reads like a frontmatter finding is
// listed once, with the sensitive files.
TEST_F(ValidateCommandTest, SensitiveFileNamedLikeAFrontmatterFinding) {
  Write("SKILL.md", kGood);
  Write("SKILL.md 'name' frontmatter/.env", "A=1\n");
  ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Lines({"✓ Validating skill structure...", "  ✓ SKILL.md exists and is valid",
                          "  ✓ YAML frontmatter parsed successfully",
                          "  ✓ Required fields: name ✓, description ✓", "  ✓ name format valid: my-skill",
                          "  ⚠ Sensitive file detected: SKILL.md 'name' frontmatter/.env",
                          "  ✓ Size: 70 B (limit: 50.0 MB) ✓", "", "Validation passed with 1 warning(s)."}));
}

TEST_F(ValidateCommandTest, SizeLimitBoundary) {
  Write("SKILL.md", kGood);
  Write("data.bin", std::string(1024 - 66, 'x'));
  ProcessResult at = Run({"--max-size", "1kb"});
  EXPECT_EQ(at.exit_code, 0);
  EXPECT_NE(at.out.find("  ✓ Size: 1.0 KB (limit: 1.0 KB) ✓\n"), std::string::npos) << at.out;
  ProcessResult over = Run({"--max-size", "1023"});
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_NE(over.out.find("  ✓ No sensitive files detected\n  ✗ Size: 1.0 KB (limit: 1023 B) ✗\n\n"
                          "Validation failed with 1 error(s).\n"),
            std::string::npos)
      << over.out;
}

TEST_F(ValidateCommandTest, JsonReportOnFailingSkill) {
  Write("SKILL.md", "---\nname: Bad\ndescription: a <b> & c\n---\n");
  Write("token", "t");
  ProcessResult r = Run({"--format", "json", "--strict", "--max-size", "10"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string pattern =
      "SKILL.md: field 'name' must match pattern ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$ (lowercase alphanumeric "
      "with "
      "hyphens, cannot start/end with hyphen)";
  EXPECT_EQ(r.out,
            "{\n"
            "  \"SkillMDValid\": true,\n"
            "  \"SkillMDPath\": \"" +
                skill_ +
                "/SKILL.md\",\n"
                "  \"SensitiveFiles\": [\n"
                "    \"token\"\n"
                "  ],\n"
                "  \"TotalSize\": 42,\n"
                "  \"FileCount\": 2,\n"
                "  \"HasErrors\": true,\n"
                "  \"Errors\": [\n"
                "    \"" +
                pattern +
                "\",\n"
                "    \"Size limit exceeded: 42 bytes (limit: 10 bytes)\"\n"
                "  ],\n"
                "  \"Warnings\": [\n"
                "    \"Found 1 sensitive file(s)\"\n"
                "  ],\n"
                "  \"Frontmatter\": {\n"
                "    \"Name\": \"Bad\",\n"
                "    \"Description\": \"a \\u003cb\\u003e \\u0026 c\",\n"
                "    \"Version\": \"\",\n"
                "    \"License\": \"\",\n"
                "    \"Compatibility\": null,\n"
                "    \"Metadata\": null,\n"
                "    \"AllowedTools\": null\n"
                "  },\n"
                "  \"Issues\": [\n"
                "    {\n"
                "      \"Level\": \"warning\",\n"
                "      \"Message\": \"Sensitive file detected: token\"\n"
                "    },\n"
                "    {\n"
                "      \"Level\": \"error\",\n"
                "      \"Message\": \"" +
                pattern +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"Level\": \"error\",\n"
                "      \"Message\": \"Size limit exceeded: 42 bytes (limit: 10 bytes)\"\n"
                "    }\n"
                "  ],\n"
                "  \"SizeLimit\": 10,\n"
                "  \"SizeLimitExceeded\": true\n"
                "}\n");
}

TEST_F(ValidateCommandTest, JsonWithoutSkillMd) {
  ProcessResult r = Run({"--format", "json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("  \"SkillMDPath\": \"\",\n  \"SensitiveFiles\": null,\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \"Errors\": [\n    \"SKILL.md not found or empty\"\n  ],\n  \"Warnings\": null,\n"
                       "  \"Frontmatter\": null,\n  \"Issues\": null,\n  \"SizeLimit\": 52428800,\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ValidateCommandTest, JsonThatCannotBeWrittenPrintsNothing) {
  Write("SKILL.md", "---\nname: a\ndescription: d\nmetadata:\n  m:\n    1: one\n---\n");
  ProcessResult r = Run({"--format", "json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("json: unsupported type"), std::string::npos) << r.err;
}

TEST_F(ValidateCommandTest, ReturnedErrors) {
  Write("SKILL.md", kGood);
  Write("file.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--format", "JSON"}, "invalid format: JSON (supported: text, json)"},
      {{"--max-size", "5M"}, "invalid max-size: invalid size number: 5M"},
      {{"--max-size", ""}, "invalid max-size: size cannot be empty"},
      {{"-d", "file.txt"}, "path is not a directory: " + skill_ + "/file.txt"},
      {{"-d", "../missing"}, "directory does not exist: " + tmp_->path() + "/missing"},
      {{"-d", "file.txt/sub"}, "failed to stat directory: "},
  };
  for (const auto& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
  }
}

// A working directory entered through a symbolic link is reported under the
// shell's name for it ($PWD), not the resolved one; a stale $PWD is ignored.
TEST_F(ValidateCommandTest, RelativePathsResolveAgainstShellWorkingDir) {
  const std::string link = tmp_->path() + "/link";
  ASSERT_EQ(::symlink(skill_.c_str(), link.c_str()), 0);
  struct Case {
    std::string pwd;
    std::string shown_dir;
  };
  const std::vector<Case> cases = {{link, link}, {home_, skill_}, {"relative", skill_}};
  for (const auto& c : cases) {
    testing::ProcessOptions opts;
    opts.cwd = link;
    opts.env["HOME"] = home_;
    opts.env["PWD"] = c.pwd;
    ProcessResult r = RunVex({"validate", "-d", "missing"}, opts);
    EXPECT_EQ(r.exit_code, 1) << c.pwd;
    EXPECT_NE(r.err.find("Error: directory does not exist: " + c.shown_dir + "/missing\n"), std::string::npos)
        << c.pwd << "\n"
        << r.err;
  }
}

TEST_F(ValidateCommandTest, PositionalArgumentsAreRejected) {
  Write("SKILL.md", kGood);
  ProcessResult r = Run({"extra"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vex::cmd
