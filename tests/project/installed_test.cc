// The installation record and the comparisons restore and update decide by:
// the record names what was put where, reads whatever a clone holds as
// "nothing known" rather than trusting it, and is never written through a
// link; an installed tree compared with the layer it came from tells the
// user's changes from the user's own files.
#include "project/installed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "oci/tar_writer.h"
#include "project/project_fixture.h"
#include "project/tree_diff.h"

namespace vex::project {
namespace {

namespace fs = std::filesystem;
using testing::WriteTestFile;

skill::SkillLockEntry Entry(const std::string& name, const std::string& dir, char digest = 'a') {
  return {.name = name,
          .version = "1.0.0",
          .registry = "r.example",
          .namespace_ = "skills",
          .digest = "sha256:" + std::string(64, digest),
          .installed_at = "2026-01-01T00:00:00Z",
          .install_dir = dir};
}

std::vector<std::string> Dirs(const InstalledRecord& record) {
  std::vector<std::string> out;
  for (const skill::SkillLockEntry& e : record.entries) out.push_back(e.install_dir);
  return out;
}

using InstalledTest = ProjectTest;

TEST_F(InstalledTest, OneEntryPerDirectoryCleaned) {
  EXPECT_TRUE(LoadInstalled().entries.empty());
  RecordInstalled(skill::kLockFileName, Entry("a", "./skills/a"));
  RecordInstalled(skill::kLockFileName, Entry("b", "vendor/b"));
  RecordInstalled(skill::kLockFileName, Entry("a", "skills/a/", 'c'));  // the same directory, written anew
  InstalledRecord record = LoadInstalled();
  EXPECT_EQ(Dirs(record), (std::vector<std::string>{"skills/a", "vendor/b"}));
  ASSERT_NE(record.Find("./skills//a"), nullptr);
  EXPECT_EQ(record.Find("skills/a")->digest, "sha256:" + std::string(64, 'c'));
  EXPECT_EQ(record.Find("skills/b"), nullptr);

  ForgetInstalled(skill::kLockFileName, "./vendor/b");
  ForgetInstalled(skill::kLockFileName, "never/recorded");
  EXPECT_EQ(Dirs(LoadInstalled()), std::vector<std::string>{"skills/a"});
  // The file sits beside the lock file, in the working directory.
  EXPECT_TRUE(fs::is_regular_file(kInstalledFileName));
}

// Whatever a clone holds there that is not a record of the tool's reads as
// "nothing known": every directory is then kept.
TEST_F(InstalledTest, WhatIsNotARecordReadsAsEmpty) {
  WriteTestFile(Path("outside.json"),
                "{\"version\": 1, \"installed\": [{\"name\": \"a\", \"install_dir\": \"skills/a\"}]}\n");
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"not JSON", [] { WriteTestFile(kInstalledFileName, "{not json"); }},
      {"an array", [] { WriteTestFile(kInstalledFileName, "[]"); }},
      {"entries not a list", [] { WriteTestFile(kInstalledFileName, "{\"installed\": {}}"); }},
      {"a link to a record", [this] { fs::create_symlink(Path("outside.json"), kInstalledFileName); }},
      {"a FIFO", [] { ASSERT_EQ(::mkfifo(kInstalledFileName, 0644), 0); }},
      {"a directory", [] { fs::create_directory(kInstalledFileName); }},
      {"too large",
       [] {
         WriteTestFile(kInstalledFileName, "{}");
         fs::resize_file(kInstalledFileName, kMaxInstalledBytes + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kInstalledFileName);
    c.make();
    EXPECT_TRUE(LoadInstalled().entries.empty());
  }
  // Entries that do not read are passed over; the others count.
  fs::remove_all(kInstalledFileName);
  WriteTestFile(kInstalledFileName,
                "{\"installed\": [{\"name\": 5}, 7, {\"name\": \"x\"}, "
                "{\"name\": \"a\", \"install_dir\": \"skills/a\", \"digest\": \"sha256:1\"}]}");
  EXPECT_EQ(Dirs(LoadInstalled()), std::vector<std::string>{"skills/a"});
}

// A record that is a link is replaced by a file, never written through.
TEST_F(InstalledTest, LinkIsReplacedNotFollowed) {
  const std::string outside = Path("outside.json");
  WriteTestFile(outside, "keep me\n");
  fs::create_symlink(outside, kInstalledFileName);
  RecordInstalled(skill::kLockFileName, Entry("a", "skills/a"));
  EXPECT_EQ(*base::ReadFile(outside), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(kInstalledFileName));
  EXPECT_EQ(Dirs(LoadInstalled()), std::vector<std::string>{"skills/a"});

  // Something that is not a file at all is left, and nothing is recorded.
  fs::remove(kInstalledFileName);
  fs::create_directory(kInstalledFileName);
  RecordInstalled(skill::kLockFileName, Entry("a", "skills/a"));
  EXPECT_TRUE(fs::is_directory(kInstalledFileName));
}

TEST_F(InstalledTest, SkillDirectoriesTheLockDoesNotRecord) {
  WriteTestFile("skills/locked/SKILL.md", "x");
  WriteTestFile("skills/by-hand/SKILL.md", "x");
  WriteTestFile("skills/no-skill/README.md", "x");  // not a skill
  WriteTestFile("skills/.vex-skill-staging-1/tree/SKILL.md", "x");
  WriteTestFile(Path("elsewhere/SKILL.md"), "x");
  fs::create_directory_symlink(Path("elsewhere"), "skills/linked");
  WriteTestFile("vendor/also/SKILL.md", "x");
  WriteTestFile("other/not-a-base/SKILL.md", "x");  // no entry lives in other/
  const std::vector<skill::SkillLockEntry> entries = {
      Entry("locked", "./skills/locked"), Entry("gone", "vendor/gone"), Entry("outside", "../outside")};
  EXPECT_EQ(UnrecordedSkillDirs(entries), (std::vector<std::string>{"skills/by-hand", "vendor/also"}));
}

// ---- the comparison with the layer a tree came from ----

std::string TarOf(const std::vector<std::pair<std::string, std::string>>& files, const std::string& path) {
  std::string tar;
  oci::TarWriter writer([&tar](std::string_view bytes) {
    tar.append(bytes);
    return base::Status::OK();
  });
  for (const auto& [name, content] : files) {
    oci::TarHeader h;
    h.name = name;
    h.mode = name.ends_with(".sh") ? 0755 : 0644;
    if (name.ends_with("/")) {
      h.type = '5';
    } else {
      h.type = '0';
      h.size = static_cast<int64_t>(content.size());
    }
    EXPECT_TRUE(writer.WriteHeader(h).ok());
    if (h.type == '0') {
      EXPECT_TRUE(writer.WriteData(content).ok());
      EXPECT_TRUE(writer.Pad(h.size).ok());
    }
  }
  EXPECT_TRUE(writer.Close().ok());
  WriteTestFile(path, tar);
  return path;
}

TEST_F(InstalledTest, LocalChangesTellEditsFromAdditions) {
  const std::string layer = TarOf({{"SKILL.md", "skill\n"},
                                   {"docs/", ""},
                                   {"docs/a.md", "a\n"},
                                   {"docs/b.md", "b\n"},
                                   {"run.sh", "#!/bin/sh\n"},
                                   {"gone.md", "g\n"},
                                   {"linked.md", "l\n"}},
                                  Path("layer.tar"));
  WriteTestFile("tree/SKILL.md", "skill\n");
  WriteTestFile("tree/docs/a.md", "a, edited\n");
  WriteTestFile("tree/docs/b.md", "b\n");
  WriteTestFile("tree/docs/mine.md", "mine\n");
  WriteTestFile("tree/run.sh", "#!/bin/sh\n", 0644);
  WriteTestFile("tree/extra/deep/x.md", "x\n");
  fs::create_symlink("SKILL.md", "tree/linked.md");
  fs::create_symlink("SKILL.md", "tree/my-link");
  base::UniqueFd dir(::open("tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto changes = FindLocalChanges(layer, dir.get(), "tree", {});
  ASSERT_TRUE(changes.ok()) << changes.status().message();
  EXPECT_EQ(changes->changed.modified, std::vector<std::string>{"docs/a.md"});
  EXPECT_EQ(changes->changed.missing, std::vector<std::string>{"gone.md"});
  EXPECT_EQ(changes->changed.mode, std::vector<std::string>{"run.sh"});
  EXPECT_EQ(changes->changed.links, std::vector<std::string>{"linked.md"});
  EXPECT_TRUE(changes->changed.added.empty());
  EXPECT_EQ(changes->added, (std::vector<std::string>{"docs/mine.md", "extra/", "my-link"}));
}

TEST(TreeDiffTest, BriefNamesTenPathsThenACount) {
  TreeDiff diff;
  for (int i = 0; i < 8; ++i) diff.modified.push_back("m" + std::to_string(i));
  diff.added = {"a0", "a1", "a2", "a3", "a4"};
  EXPECT_EQ(diff.Brief(), "modified: m0, m1, m2, m3, m4, m5, m6, m7; added: a0, a1 and 3 more");
  EXPECT_EQ(diff.Brief(8), "modified: m0, m1, m2, m3, m4, m5, m6, m7 and 5 more");
  TreeDiff small;
  small.missing = {"x"};
  small.mode = {"y.sh"};
  EXPECT_EQ(small.Brief(), "missing: x; execute bit changed: y.sh");
}

}  // namespace
}  // namespace vex::project
