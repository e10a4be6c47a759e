// .skillignore patterns: the .gitignore rules, case by case, against paths
// as a walk of the skill directory asks about them; the file's bounds; and
// a pattern built to make a backtracking matcher take exponential time.
#include "skill/ignore.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/process.h"

namespace vex::skill {
namespace {

struct IgnoreCase {
  const char* patterns;
  const char* path;
  bool is_dir;
  bool ignored;
};

TEST(IgnoreRulesTest, GitignoreRules) {
  const IgnoreCase cases[] = {
      // names at any depth
      {"*.log", "a.log", false, true},
      {"*.log", "deep/down/a.log", false, true},
      {"*.log", "a.log.txt", false, false},
      {"*.log", ".log", false, true},  // '*' takes a leading dot too
      {"notes", "notes", true, true},
      {"notes", "x/notes", false, true},
      {"?.md", "a.md", false, true},
      {"?.md", "ab.md", false, false},
      // sets
      {"data[0-9].csv", "data7.csv", false, true},
      {"data[0-9].csv", "datax.csv", false, false},
      {"data[!0-9].csv", "datax.csv", false, true},
      {"data[^0-9].csv", "data1.csv", false, false},
      {"[[:upper:]]*", "README", false, true},
      {"[[:upper:]]*", "readme", false, false},
      {"[]]x", "]x", false, true},
      {"[a-", "[a-", false, false},  // an unclosed set matches nothing
      // directories only
      {"build/", "build", true, true},
      {"build/", "build", false, false},
      {"build/", "src/build", true, true},
      // anchored
      {"/todo.txt", "todo.txt", false, true},
      {"/todo.txt", "sub/todo.txt", false, false},
      {"docs/draft.md", "docs/draft.md", false, true},
      {"docs/draft.md", "x/docs/draft.md", false, false},
      {"docs/*.md", "docs/a.md", false, true},
      {"docs/*.md", "docs/sub/a.md", false, false},  // '*' stops at '/'
      // **
      {"**/fixtures", "fixtures", true, true},
      {"**/fixtures", "a/b/fixtures", true, true},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "a/x/y/c", false, false},
      {"tests/**", "tests", true, false},  // everything inside, not the directory itself
      {"tests/**", "tests/a/b.py", false, true},
      {"a**b", "axxb", false, true},  // "**" inside an element is one '*'
      {"a**b", "ax/b", false, false},
      // negation: the last match decides
      {"*.md\n!KEEP.md", "KEEP.md", false, false},
      {"*.md\n!KEEP.md", "other.md", false, true},
      {"!KEEP.md\n*.md", "KEEP.md", false, true},
      {"/*\n!/scripts/", "scripts", true, false},
      {"/*\n!/scripts/", "notes.txt", false, true},
      // lines that are no patterns, escapes, spaces, CRLF
      {"# comment\n\n   \n", "comment", false, false},
      {"\\#hash", "#hash", false, true},
      {"\\!bang", "!bang", false, true},
      {"trail   ", "trail", false, true},
      {"space\\ ", "space ", false, true},
      {"crlf.txt\r\n", "crlf.txt", false, true},
      {"a\\*b", "a*b", false, true},
      {"a\\*b", "axb", false, false},
      // case matters
      {"*.LOG", "a.log", false, false},
  };
  for (const IgnoreCase& c : cases) {
    auto rules = IgnoreRules::Parse(c.patterns);
    ASSERT_TRUE(rules.ok()) << c.patterns;
    EXPECT_EQ(rules->Ignored(c.path, c.is_dir), c.ignored)
        << "patterns " << c.patterns << ", path " << c.path;
  }
}

// A file below a directory that is left out stays out: "!" cannot bring it
// back, as in git.
TEST(IgnoreRulesTest, NoReincludeBelowAnIgnoredDirectory) {
  auto rules = IgnoreRules::Parse("secret/\n!secret/keep.txt\n");
  ASSERT_TRUE(rules.ok());
  EXPECT_TRUE(rules->Ignored("secret/keep.txt", false));
  EXPECT_TRUE(rules->Ignored("secret/other.txt", false));
  // Asked entry by entry, the file itself is not matched: the walk never gets there.
  EXPECT_FALSE(rules->LeavesOut("secret/keep.txt", false));
  EXPECT_TRUE(rules->LeavesOut("secret", true));
}

TEST(IgnoreRulesTest, TheIgnoreFileGoesAndSkillMdStays) {
  auto rules = IgnoreRules::Parse("*.md\n*\n");
  ASSERT_TRUE(rules.ok());
  EXPECT_FALSE(rules->LeavesOut("SKILL.md", false));
  EXPECT_TRUE(rules->LeavesOut("docs/SKILL.md", false));
  auto none = IgnoreRules::Parse("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->LeavesOut(".skillignore", false));
  EXPECT_FALSE(none->LeavesOut("sub/.skillignore", false));
  EXPECT_FALSE(none->LeavesOut("anything", false));
}

TEST(IgnoreRulesTest, PatternCountIsBounded) {
  std::string many;
  for (size_t i = 0; i < kMaxIgnorePatterns; ++i) many += "p" + std::to_string(i) + "\n";
  EXPECT_TRUE(IgnoreRules::Parse(many + "# comments do not count\n").ok());
  auto over = IgnoreRules::Parse(many + "one-more\n");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().message(), "more than 2000 patterns");
}

// "*a*a*a...b" against "aaaa...": a matcher that tries every way to split
// the name between the stars takes exponential time; this one is linear in
// each star. Run as a plain test: a regression does not finish.
TEST(IgnoreRulesTest, StarsDoNotBacktrackExponentially) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";
  std::string globstars;
  for (int i = 0; i < 40; ++i) globstars += "**/a/";
  globstars += "b";
  auto rules = IgnoreRules::Parse(pattern + "\n" + globstars + "\n");
  ASSERT_TRUE(rules.ok());
  std::string deep;
  for (int i = 0; i < 60; ++i) deep += "a/";
  EXPECT_FALSE(rules->Ignored(std::string(200, 'a'), false));
  EXPECT_FALSE(rules->Ignored(deep + "c", false));
  EXPECT_TRUE(rules->Ignored(std::string(200, 'a') + "b", false));
}

class IgnoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("ignore-test");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(*dir));
    root_ = dir_->path() + "/skill";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  }
  std::optional<base::TempDir> dir_;
  std::string root_;
};

TEST_F(IgnoreFileTest, LoadsOnlyABoundedRegularFile) {
  auto none = IgnoreRules::Load(root_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  testing::WriteTestFile(root_ + "/.skillignore", "*.log\n");
  auto some = IgnoreRules::Load(root_);
  ASSERT_TRUE(some.ok()) << some.status().message();
  EXPECT_TRUE(some->Ignored("x.log", false));

  testing::WriteTestFile(root_ + "/.skillignore", std::string(kMaxIgnoreFileBytes + 1, '#'));
  auto big = IgnoreRules::Load(root_);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.status().message(),
            "failed to read .skillignore: read " + root_ + "/.skillignore: file larger than 65536 bytes");

  ASSERT_EQ(::unlink((root_ + "/.skillignore").c_str()), 0);
  testing::WriteTestFile(dir_->path() + "/elsewhere", "*\n");
  ASSERT_EQ(::symlink((dir_->path() + "/elsewhere").c_str(), (root_ + "/.skillignore").c_str()), 0);
  auto link = IgnoreRules::Load(root_);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.status().message(),
            "failed to read .skillignore: " + root_ + "/.skillignore: is a symbolic link, not followed");
}

}  // namespace
}  // namespace vex::skill
