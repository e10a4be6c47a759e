#include "skill/lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "support/process.h"

namespace vex::skill {
namespace {

using testing::WriteTestFile;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("vex-lock-test-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(dir).value());
    path_ = dir_->path() + "/skill-lock.json";
  }
  std::string Read() { return base::ReadFile(path_).value(); }

  std::optional<base::TempDir> dir_;
  std::string path_;
};

SkillLockEntry Entry(std::string name, std::string dir) {
  SkillLockEntry e;
  e.name = std::move(name);
  e.version = "1.2.0";
  e.registry = "registry.example.com";
  e.namespace_ = "skills";
  e.digest = "sha256:" + std::string(64, 'a');
  e.installed_at = "2025-03-01T09:15:42Z";
  e.install_dir = std::move(dir);
  return e;
}

constexpr char kOneEntry[] = R"({
  "version": 1,
  "skills": [
    {
      "name": "my-skill",
      "version": "1.2.0",
      "registry": "registry.example.com",
      "namespace": "skills",
      "digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "installed_at": "2025-03-01T09:15:42Z",
      "install_dir": "skills/my-skill"
    }
  ]
}
)";

TEST_F(LockFileTest, SaveWritesExactFormatAndLoadReadsItBack) {
  SkillLock lock;
  lock.AddOrUpdate(Entry("my-skill", "skills/my-skill"));
  ASSERT_TRUE(SaveLock(path_, lock).ok());
  EXPECT_EQ(Read(), kOneEntry);
  auto loaded = LoadLock(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded->version, 1);
  ASSERT_EQ(loaded->skills.size(), 1u);
  EXPECT_EQ(loaded->skills[0], Entry("my-skill", "skills/my-skill"));
}

// A pin is written only when there is one, after the keys every entry has,
// so a lock without pins reads and writes as before.
TEST_F(LockFileTest, PinIsWrittenOnlyWhenThereIsOne) {
  SkillLock lock;
  SkillLockEntry pinned = Entry("my-skill", "skills/my-skill");
  pinned.pinned = true;
  lock.AddOrUpdate(pinned);
  lock.AddOrUpdate(Entry("other", "skills/other"));
  ASSERT_TRUE(SaveLock(path_, lock).ok());
  const std::string text = Read();
  EXPECT_NE(text.find("\"install_dir\": \"skills/my-skill\",\n      \"pinned\": true\n    }"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("pinned", text.find("\"other\"")), std::string::npos) << text;
  auto loaded = LoadLock(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_TRUE(loaded->skills[0].pinned);
  EXPECT_FALSE(loaded->skills[1].pinned);
  EXPECT_EQ(loaded->skills[0], pinned);

  // An install without a pin replaces a pinned entry, and the pin goes.
  loaded->AddOrUpdate(Entry("my-skill", "skills/my-skill"));
  ASSERT_TRUE(SaveLock(path_, *loaded).ok());
  EXPECT_EQ(Read().find("pinned"), std::string::npos);
}

TEST_F(LockFileTest, MissingFileIsEmptyLockAndSavesEmptyList) {
  auto lock = LoadLock(path_);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(lock->version, 1);
  EXPECT_TRUE(lock->skills.empty());
  EXPECT_FALSE(std::filesystem::exists(path_));
  ASSERT_TRUE(SaveLock(path_, *lock).ok());
  EXPECT_EQ(Read(), "{\n  \"version\": 1,\n  \"skills\": []\n}\n");
}

TEST_F(LockFileTest, NewFileMode0644ExistingModeKept) {
  mode_t old = ::umask(022);
  ASSERT_TRUE(SaveLock(path_, SkillLock{}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(path_.c_str(), 0600);
  ASSERT_TRUE(SaveLock(path_, SkillLock{}).ok());
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old);
}

TEST_F(LockFileTest, SaveCreatesParentDirectories) {
  std::string nested = dir_->path() + "/a/b/skill-lock.json";
  ASSERT_TRUE(SaveLock(nested, SkillLock{}).ok());
  EXPECT_TRUE(std::filesystem::exists(nested));
}

TEST_F(LockFileTest, SaveFailsWhenParentIsAFile) {
  WriteTestFile(dir_->path() + "/file", "x");
  auto st = SaveLock(dir_->path() + "/file/skill-lock.json", SkillLock{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("failed to create lock file directory: ", 0), 0u) << st.message();
}

struct LoadCase {
  std::string content;
  int64_t version;
  size_t skills;
};

TEST_F(LockFileTest, LoadAcceptsLooseShapes) {
  const LoadCase cases[] = {
      {"{}", 1, 0},
      {"null", 1, 0},
      {R"({"version": 0, "skills": null})", 1, 0},
      {R"({"version": 2, "skills": []})", 2, 0},
      {R"({"version": -3})", -3, 0},
      {R"({"VERSION": 1, "Skills": [{"NAME": "x", "Install_Dir": "d"}], "extra": {"a": [1]}})", 1, 1},
      {R"({"skills": [null, {"name": null}]})", 1, 2},
  };
  for (const auto& c : cases) {
    WriteTestFile(path_, c.content);
    auto lock = LoadLock(path_);
    ASSERT_TRUE(lock.ok()) << c.content << ": " << lock.status().message();
    EXPECT_EQ(lock->version, c.version) << c.content;
    EXPECT_EQ(lock->skills.size(), c.skills) << c.content;
  }
}

// A directory written with trailing slashes is the directory without them.
TEST_F(LockFileTest, TrailingSlashesOfTheDirectoryAreDropped) {
  const std::pair<std::string, std::string> cases[] = {
      {"skills/a/", "skills/a"},
      {"skills/a///", "skills/a"},
      {"skills/a", "skills/a"},
      {"/", "/"},
      {"", ""},
      {"skills//a/", "skills//a"},
  };
  for (const auto& [written, read] : cases) {
    WriteTestFile(path_, R"({"skills": [{"name": "a", "install_dir": ")" + written + R"("}]})");
    auto lock = LoadLock(path_);
    ASSERT_TRUE(lock.ok()) << written;
    EXPECT_EQ(lock->skills[0].install_dir, read) << written;
  }
}

TEST_F(LockFileTest, KeyCaseIgnoredAndUnknownKeysDroppedOnSave) {
  WriteTestFile(path_, R"({"Version": 2, "extra": true, "SKILLS": [{"Name": "x", "Namespace": "a&b",
    "INSTALLED_AT": "t", "install_dir": "d", "other": 1}]})");
  auto lock = LoadLock(path_);
  ASSERT_TRUE(lock.ok()) << lock.status().message();
  EXPECT_EQ(lock->version, 2);
  ASSERT_EQ(lock->skills.size(), 1u);
  EXPECT_EQ(lock->skills[0].name, "x");
  EXPECT_EQ(lock->skills[0].namespace_, "a&b");
  EXPECT_EQ(lock->skills[0].installed_at, "t");
  ASSERT_TRUE(SaveLock(path_, *lock).ok());
  EXPECT_EQ(Read(), R"({
  "version": 2,
  "skills": [
    {
      "name": "x",
      "version": "",
      "registry": "",
      "namespace": "a\u0026b",
      "installed_at": "t",
      "install_dir": "d"
    }
  ]
}
)");
  EXPECT_EQ(LoadLock(path_)->skills[0].namespace_, "a&b");
}

TEST_F(LockFileTest, LoadRejectsWrongTypesAndMalformedJson) {
  const std::string cases[] = {
      R"({"version": "1"})",
      R"({"version": 1.5})",
      R"({"version": 1e40})",
      R"({"skills": {}})",
      R"({"skills": [1]})",
      R"({"skills": [{"name": 5}]})",
      R"({"skills": [{"digest": true}]})",
      R"({"skills": [{"pinned": "yes"}]})",
      R"({"skills": [{"signed_by": 1}]})",
      R"([])",
      R"("x")",
      R"({"version": 1,)",
      "",
  };
  for (const auto& content : cases) {
    WriteTestFile(path_, content);
    auto lock = LoadLock(path_);
    ASSERT_FALSE(lock.ok()) << content;
    EXPECT_EQ(lock.status().message().rfind("failed to parse lock file: ", 0), 0u) << lock.status().message();
    EXPECT_TRUE(lock.status().IsLockFile()) << content;
  }
}

TEST_F(LockFileTest, UnreadableFileIsReadError) {
  std::filesystem::create_directory(path_);  // a directory cannot be read as a file
  auto lock = LoadLock(path_);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.status().message().rfind("failed to read lock file: ", 0), 0u) << lock.status().message();
  EXPECT_TRUE(lock.status().IsLockFile());
}

// A lock file is shared, so it may be anything: none of these blocks, eats
// memory or reads as an empty lock.
TEST_F(LockFileTest, LoadRefusesWhatIsNotASaneRegularFile) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
  EXPECT_EQ(LoadLock(path_).status().message(),
            "failed to read lock file: read " + path_ + ": not a regular file");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  std::filesystem::create_symlink("/dev/zero", path_);
  EXPECT_EQ(LoadLock(path_).status().message(),
            path_ + " is a symbolic link to \"/dev/zero\", which is not a lock file");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  WriteTestFile(path_, std::string(kMaxLockFileBytes + 1, ' '));
  EXPECT_EQ(LoadLock(path_).status().message(),
            "failed to read lock file: read " + path_ + ": file larger than 16777216 bytes");
}

// A lock file that is a link to a shared lock stays a link; the shared file
// is what changes.
TEST_F(LockFileTest, SaveAndUpdateThroughALinkKeepTheLink) {
  const std::string shared_dir = dir_->path() + "/shared";
  std::filesystem::create_directories(shared_dir);
  WriteTestFile(shared_dir + "/lock.json", kOneEntry);
  std::filesystem::create_symlink("shared/lock.json", path_);

  ASSERT_TRUE(UpdateLockFile(path_, [](SkillLock& lock) {
                lock.AddOrUpdate(Entry("second", "skills/second"));
                return base::Status::OK();
              }).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  auto shared = LoadLock(shared_dir + "/lock.json");
  ASSERT_TRUE(shared.ok());
  ASSERT_EQ(shared->skills.size(), 2u);
  EXPECT_EQ(shared->skills[1].name, "second");

  SkillLock empty;
  ASSERT_TRUE(SaveLock(path_, empty).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(base::ReadFile(shared_dir + "/lock.json").value(), "{\n  \"version\": 1,\n  \"skills\": []\n}\n");
  // Nothing but the lock itself in either directory.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(shared_dir), std::filesystem::directory_iterator()),
      1);
}

TEST(CheckInstallNameTest, OneDirectoryBelowTheBase) {
  const std::string single =
      "the installation directory must be a single directory inside the base directory";
  const std::string control = "name cannot contain control characters";
  const std::pair<std::string, std::string> cases[] = {
      {"my-skill", ""},
      {"My Skill", ""},
      {"caf\xc3\xa9", ""},
      {"..a", ""},
      {".hidden", ""},
      {"", single},
      {".", single},
      {"..", single},
      {"a/b", single},
      {"/abs", single},
      {std::string("..\0x", 4), control},
      {std::string(".\0foo", 5), control},
      {"line\nbreak", control},
      {"tab\there", control},
      {"esc\x1b[2J", control},
      {"del\x7f", control},
      {"c1\xc2\x9b", control},
      // JSON holds only UTF-8: such a name would be recorded as another one.
      {"caf\xe9", "name must be valid UTF-8"},
      {"\xc3", "name must be valid UTF-8"},
      {"caf\xef\xbf\xbd", ""},
  };
  for (const auto& [name, reason] : cases) {
    base::Status st = CheckInstallName(name);
    if (reason.empty()) {
      EXPECT_TRUE(st.ok()) << base::Quote(name) << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), "invalid skill name " + base::Quote(name) + ": " + reason);
    }
  }
}

TEST(SkillLockTest, LookupsByNameAndDirectory) {
  SkillLock lock;
  lock.skills = {Entry("my-skill", "skills/my-skill"), Entry("my-skill", "other/my-skill")};
  EXPECT_EQ(lock.FindSkill("my-skill"), &lock.skills[0]);
  EXPECT_EQ(lock.FindSkill("absent"), nullptr);
  EXPECT_EQ(lock.FindSkillByNameAndDir("my-skill", "other/my-skill"), &lock.skills[1]);
  EXPECT_EQ(lock.FindSkillByNameAndDir("my-skill", "./other/my-skill"), nullptr);  // no cleaning
  EXPECT_EQ(lock.FindSkillByNameAndDir("My-Skill", "other/my-skill"), nullptr);

  SkillLockEntry updated = Entry("my-skill", "other/my-skill");
  updated.version = "2.0.0";
  lock.AddOrUpdate(updated);
  ASSERT_EQ(lock.skills.size(), 2u);
  EXPECT_EQ(lock.skills[0].version, "1.2.0");
  EXPECT_EQ(lock.skills[1].version, "2.0.0");

  lock.AddOrUpdate(Entry("my-skill", "third/my-skill"));
  EXPECT_EQ(lock.skills.size(), 3u);
}

TEST(SkillLockTest, EntryWithoutDirectoryIsReplacedForAnyDirectory) {
  SkillLock lock;
  lock.skills = {Entry("a", ""), Entry("b", "skills/b")};
  EXPECT_EQ(lock.FindSkillByNameAndDir("a", "skills/a"), nullptr);
  EXPECT_EQ(lock.FindSkillByNameAndDir("a", ""), &lock.skills[0]);
  lock.AddOrUpdate(Entry("a", "skills/a"));
  ASSERT_EQ(lock.skills.size(), 2u);
  EXPECT_EQ(lock.skills[0].name, "a");
  EXPECT_EQ(lock.skills[0].install_dir, "skills/a");
}

TEST(SkillLockTest, AddOrUpdateFillsTimeAndClearsDigest) {
  SkillLock lock;
  SkillLockEntry e = Entry("a", "skills/a");
  e.installed_at.clear();
  lock.AddOrUpdate(e);
  const std::string& t = lock.skills[0].installed_at;
  ASSERT_EQ(t.size(), 20u) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t.back(), 'Z');

  SkillLockEntry no_digest = Entry("a", "skills/a");
  no_digest.digest.clear();
  lock.AddOrUpdate(no_digest);
  EXPECT_EQ(lock.skills[0].installed_at, "2025-03-01T09:15:42Z");
  EXPECT_EQ(lock.skills[0].digest, "");
  EXPECT_EQ(EncodeLock(lock).find("digest"), std::string::npos);
  EXPECT_EQ(EncodeLock(lock).find("signed_by"), std::string::npos);
}

// The key that signed an installation is recorded after its digest, and
// read back.
TEST_F(LockFileTest, TheSignerKeyIsRecordedAfterTheDigest) {
  SkillLock lock;
  SkillLockEntry e = Entry("my-skill", "skills/my-skill");
  e.signed_by = "sha256:" + std::string(64, 'b');
  lock.AddOrUpdate(e);
  ASSERT_TRUE(SaveLock(path_, lock).ok());
  std::string want = kOneEntry;
  const std::string digest_line = "      \"digest\": \"sha256:" + std::string(64, 'a') + "\",\n";
  want.insert(want.find(digest_line) + digest_line.size(),
              "      \"signed_by\": \"sha256:" + std::string(64, 'b') + "\",\n");
  EXPECT_EQ(Read(), want);
  auto loaded = LoadLock(path_);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->skills.size(), 1u);
  EXPECT_EQ(loaded->skills[0], e);
}

TEST(SkillLockTest, RemoveTakesFirstOccurrenceOnly) {
  SkillLock lock;
  lock.skills = {Entry("a", "x/a"), Entry("b", "x/b"), Entry("a", "y/a")};
  EXPECT_TRUE(lock.Remove("a"));
  ASSERT_EQ(lock.skills.size(), 2u);
  EXPECT_EQ(lock.skills[0].name, "b");
  EXPECT_EQ(lock.skills[1].install_dir, "y/a");
  EXPECT_FALSE(lock.Remove("c"));
  EXPECT_EQ(lock.skills.size(), 2u);
}

TEST(GetInstallDirTest, JoinsAndCleans) {
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"", "my-skill"}, "skills/my-skill"},
      {{"./skills", "my-skill"}, "skills/my-skill"},
      {{"./my-skills/", "my-skill"}, "my-skills/my-skill"},
      {{"/opt/skills", "my-skill"}, "/opt/skills/my-skill"},
      {{"a//b/./c/..", "s"}, "a/b/s"},
      {{"../x", "s"}, "../x/s"},
      {{"..", "../s"}, "../../s"},
      {{"/", "../s"}, "/s"},
      {{".", "s"}, "s"},
      {{"x", ""}, "x"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(GetInstallDir(in.first, in.second), want) << in.first << " + " << in.second;
  }
}

TEST_F(LockFileTest, ConcurrentUpdatesKeepEveryEntry) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 15;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string name = "s" + std::to_string(t) + "-" + std::to_string(i);
        base::Status st = UpdateLockFile(path_, [&](SkillLock& lock) {
          lock.AddOrUpdate(Entry(name, "skills/" + name));
          return base::Status::OK();
        });
        EXPECT_TRUE(st.ok()) << st.message();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lock = LoadLock(path_);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(lock->skills.size(), static_cast<size_t>(kThreads * kPerThread));
  // No lock or temporary file is left beside the lock file.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_->path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(LockFileTest, ConcurrentProcessesKeepEveryEntry) {
  constexpr int kProcs = 3;
  constexpr int kPerProc = 10;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kPerProc; ++i) {
        std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        base::Status st = UpdateLockFile(path_, [&](SkillLock& lock) {
          lock.AddOrUpdate(Entry(name, "skills/" + name));
          return base::Status::OK();
        });
        if (!st.ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(LoadLock(path_)->skills.size(), static_cast<size_t>(kProcs * kPerProc));
}

TEST_F(LockFileTest, UpdateLockFileSavesNothingWhenApplyFails) {
  ASSERT_TRUE(SaveLock(path_, SkillLock{}).ok());
  std::string before = Read();
  base::Status st = UpdateLockFile(path_, [](SkillLock& lock) {
    lock.AddOrUpdate(Entry("a", "skills/a"));
    return base::Status::Invalid("refused");
  });
  EXPECT_EQ(st.message(), "refused");
  EXPECT_EQ(Read(), before);
}

TEST_F(LockFileTest, UpdateLockFileSweepsSavesLeftByKilledWriters) {
  std::string dir = std::filesystem::path(path_).parent_path().string();
  std::string stale = dir + "/.skill-lock.json.tmp-12345";
  std::string unrelated = dir + "/.other.json.tmp-1";
  ASSERT_TRUE(base::WriteFileAtomic(stale, "{\"skills\": {}", 0644).ok());
  ASSERT_TRUE(base::WriteFileAtomic(unrelated, "x", 0644).ok());
  ASSERT_TRUE(UpdateLockFile(path_, [](SkillLock& lock) {
                lock.AddOrUpdate(Entry("a", "skills/a"));
                return base::Status::OK();
              }).ok());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  EXPECT_EQ(LoadLock(path_)->skills.size(), 1u);
}

// A save killed at any moment leaves either the old or the new file, never a
// truncated one.
TEST_F(LockFileTest, KilledSaveNeverLeavesUnloadableFile) {
  SkillLock small;
  small.AddOrUpdate(Entry("first", "skills/first"));
  SkillLock big;
  for (int i = 0; i < 300; ++i)
    big.AddOrUpdate(Entry("skill-" + std::to_string(i), "d/" + std::to_string(i)));
  ASSERT_TRUE(SaveLock(path_, small).ok());

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 200; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)SaveLock(path_, i % 2 ? small : big);
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto lock = LoadLock(path_);
    ASSERT_TRUE(lock.ok()) << "round " << round << ": " << lock.status().message();
    ASSERT_TRUE(lock->skills.size() == 1 || lock->skills.size() == 300) << lock->skills.size();
  }
}

// A committed skill-lock.json link is followed only to a file that already
// is a lock file: anything else (the user's registry configuration, a file
// that does not exist yet) is refused by loads and updates alike, and left
// exactly as it was.
TEST_F(LockFileTest, LinkIsFollowedOnlyToALockFile) {
  struct Case {
    const char* label;
    std::optional<std::string> target_content;  // nullopt: dangling
    bool followed;
  };
  const std::vector<Case> cases = {
      {"lock file", "{\"version\": 1, \"skills\": []}\n", true},
      {"docker config", "{\"auths\": {\"r\": {\"auth\": \"c2VjcmV0\"}}, \"credsStore\": \"pass\"}\n", false},
      {"lock of another version", "{\"version\": 2, \"skills\": []}\n", false},
      {"no skills list", "{\"version\": 1}\n", false},
      {"not JSON", "[core]\n", false},
      {"dangling", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::string target = dir_->path() + "/elsewhere/" + c.label + "/config.json";
    std::filesystem::remove(path_);
    std::filesystem::remove_all(dir_->path() + "/elsewhere");
    if (c.target_content) WriteTestFile(target, *c.target_content);
    std::filesystem::create_symlink(target, path_);
    auto loaded = LoadLock(path_);
    base::Status updated = UpdateLockFile(path_, [](SkillLock& lock) {
      lock.AddOrUpdate(SkillLockEntry{.name = "x", .install_dir = "skills/x"});
      return base::Status::OK();
    });
    EXPECT_EQ(loaded.ok(), c.followed) << c.label;
    EXPECT_EQ(updated.ok(), c.followed) << c.label << ": " << updated.message();
    if (c.followed) {
      EXPECT_NE(base::ReadFile(target)->find("\"name\": \"x\""), std::string::npos) << c.label;
      continue;
    }
    const std::string reason = c.target_content ? ", which is not a lock file" : ", which does not exist";
    EXPECT_EQ(updated.message(), path_ + " is a symbolic link to " + base::Quote(target) + reason) << c.label;
    EXPECT_TRUE(updated.IsLockFile()) << c.label;
    EXPECT_EQ(loaded.status().message(), updated.message()) << c.label;
    if (c.target_content) {
      EXPECT_EQ(*base::ReadFile(target), *c.target_content) << c.label;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_->path() + "/elsewhere")) << c.label;
    }
  }
}

}  // namespace
}  // namespace vex::skill
