// A run killed in the middle of a transaction leaves its staging directory;
// the next sweep makes tree and lock file agree again.
#include "project/sweep.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "project/install_job.h"
#include "project/installed.h"
#include "project/project_fixture.h"
#include "project/staging.h"
#include "project/writer_lock.h"

namespace vex::project {
namespace {

namespace fs = std::filesystem;
using testing::WriteTestFile;

class SweepTest : public ProjectTest {
 protected:
  // Runs `body` in a child that ends without unwinding, as a kill would end
  // it: its staging directory stays, its locks are freed.
  static void RunAndVanish(const std::function<void()>& body) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // A child that stages `version` of skills/demo and dies after `step`.
  static void KilledInstall(const std::string& version,
                            const std::function<void(Staging&, const Journal&)>& step) {
    RunAndVanish([&] {
      auto base = BaseDir::Open("skills", true);
      if (!base.ok()) ::_exit(2);
      base->Keep();
      auto staging = Staging::Create(*base, "demo");
      if (!staging.ok()) ::_exit(3);
      WriteTestFile((*staging)->TreeDir() + "/SKILL.md", version);
      Journal journal;
      journal.key = *WriterLock::KeyOf("skills/demo");
      journal.lock_file = *AbsoluteLockPath(skill::kLockFileName);
      journal.change.entry = {.name = "demo",
                              .version = version,
                              .registry = "r",
                              .namespace_ = "n",
                              .digest = "sha256:" + std::string(64, version[0]),
                              .installed_at = "2026-01-01T00:00:00Z",
                              .install_dir = "skills/demo"};
      // An update names the entry it replaces, as the lock file holds it.
      auto lock = skill::LoadLock(skill::kLockFileName);
      if (lock.ok() && lock->FindSkill("demo") != nullptr)
        journal.change.replacing = *lock->FindSkill("demo");
      step(**staging, journal);
      staging->release();  // never destroyed: its directory stays, as after a kill
    });
  }

  // A child that takes skills/demo away, the lock file to change by `kind`,
  // and dies then.
  static void KilledRemoval(LockChange::Kind kind) {
    RunAndVanish([kind] {
      auto base = BaseDir::Open("skills", false);
      auto staging = Staging::Create(*base, "demo");
      Journal journal;
      journal.key = *WriterLock::KeyOf("skills/demo");
      journal.lock_file = *AbsoluteLockPath(skill::kLockFileName);
      journal.change.kind = kind;
      // The entry as the lock file records it, as remove names it.
      auto lock = skill::LoadLock(skill::kLockFileName);
      const skill::SkillLockEntry* locked = lock.ok() ? lock->FindSkill("demo") : nullptr;
      journal.change.entry =
          locked != nullptr ? *locked : skill::SkillLockEntry{.name = "demo", .install_dir = "skills/demo"};
      if (!(*staging)->TakeAway(journal).ok()) ::_exit(4);
      staging->release();
    });
  }

  static void PutInPlace(Staging& staging, const Journal& journal) {
    if (!staging.PutInPlace(journal).ok()) ::_exit(5);
  }

  static std::string InstalledVersion() { return *base::ReadFile("skills/demo/SKILL.md"); }
  static std::string LockedVersion() {
    auto lock = skill::LoadLock(skill::kLockFileName);
    EXPECT_TRUE(lock.ok());
    const skill::SkillLockEntry* e = lock.ok() ? lock->FindSkill("demo") : nullptr;
    return e == nullptr ? "<none>" : e->version;
  }
  static bool StagingLeft() {
    for (const auto& e : fs::directory_iterator("skills")) {
      if (e.path().filename().string().starts_with(kStagingPrefix)) return true;
    }
    return false;
  }
};

TEST_F(SweepTest, KilledAfterTheMoveIsFinished) {
  KilledInstall("1", PutInPlace);
  EXPECT_EQ(InstalledVersion(), "1");
  EXPECT_EQ(LockedVersion(), "<none>");
  EXPECT_TRUE(SweepBase("skills").finished);
  EXPECT_EQ(LockedVersion(), "1");
  EXPECT_FALSE(StagingLeft());

  // An update killed the same way: the lock catches up, the old tree goes.
  KilledInstall("2", PutInPlace);
  EXPECT_EQ(InstalledVersion(), "2");
  EXPECT_EQ(LockedVersion(), "1");
  EXPECT_TRUE(SweepBase("skills").finished);
  EXPECT_EQ(LockedVersion(), "2");
  EXPECT_EQ(InstalledVersion(), "2");
  EXPECT_FALSE(StagingLeft());
}

TEST_F(SweepTest, KilledBeforeTheMoveLeavesTheOldInstallation) {
  KilledInstall("1", PutInPlace);
  SweepBase("skills");
  KilledInstall("2", [](Staging&, const Journal&) {});
  EXPECT_FALSE(SweepBase("skills").finished);  // nothing had been moved: nothing to finish
  EXPECT_EQ(InstalledVersion(), "1");
  EXPECT_EQ(LockedVersion(), "1");
  EXPECT_FALSE(StagingLeft());
}

// When the lock file cannot be written, the move is undone instead: the
// previous tree comes back, and tree and lock still agree.
TEST_F(SweepTest, UnwritableLockUndoesTheMove) {
  KilledInstall("1", PutInPlace);
  SweepBase("skills");
  KilledInstall("2", PutInPlace);
  WriteTestFile(skill::kLockFileName, "not json");
  EXPECT_TRUE(SweepBase("skills").finished);
  EXPECT_EQ(InstalledVersion(), "1");
  EXPECT_FALSE(StagingLeft());
  EXPECT_EQ(*base::ReadFile(skill::kLockFileName), "not json");
}

TEST_F(SweepTest, KilledRemovalIsFinished) {
  KilledInstall("1", PutInPlace);
  SweepBase("skills");
  KilledRemoval(LockChange::Kind::kRemove);
  EXPECT_FALSE(fs::exists("skills/demo"));
  EXPECT_TRUE(SweepBase("skills").finished);
  EXPECT_EQ(LockedVersion(), "<none>");
  EXPECT_FALSE(StagingLeft());
}

// The installation record follows the tree: a killed install is recorded
// when the sweep finishes it, and a killed removal by restore (of a skill
// the lock file no longer records) is forgotten, the lock file untouched.
TEST_F(SweepTest, KilledRunsLeaveTheRecordAgreeingWithTheTree) {
  KilledInstall("1", PutInPlace);
  EXPECT_EQ(LoadInstalled().entries.size(), 0u);
  EXPECT_TRUE(SweepBase("skills").finished);
  ASSERT_NE(LoadInstalled().Find("skills/demo"), nullptr);
  EXPECT_EQ(LoadInstalled().Find("skills/demo")->version, "1");
  const std::string lock = *base::ReadFile(skill::kLockFileName);

  KilledRemoval(LockChange::Kind::kForget);
  EXPECT_FALSE(fs::exists("skills/demo"));
  EXPECT_NE(LoadInstalled().Find("skills/demo"), nullptr);
  EXPECT_TRUE(SweepBase("skills").finished);
  EXPECT_EQ(LoadInstalled().Find("skills/demo"), nullptr);
  EXPECT_FALSE(fs::exists("skills/demo"));
  EXPECT_EQ(*base::ReadFile(skill::kLockFileName), lock);
  EXPECT_FALSE(StagingLeft());
}

// A staging directory is a directory of the project, and an archive of a
// project can hold one, mode and marker included: its journal never chooses
// the file that is written or where a tree goes. One that came with the
// project is left as it is, whatever its journal says; and were its marker
// to name the very directory it is in, its journal would still be read no
// further than its own installation in this base and this lock file.
TEST_F(SweepTest, AJournalSomeoneElseWroteChoosesNothing) {
  const std::string config = Path("home/.docker/config.json");
  const std::string config_text = "{\"auths\": {}, \"credsStore\": \"pass\"}\n";
  WriteTestFile(config, config_text);
  const nlohmann::json change = {{"kind", "record"},
                                 {"entry", {{"name", "x"}, {"version", "1"}, {"install_dir", "skills/x"}}}};
  const std::string ours = *AbsoluteLockPath(skill::kLockFileName);
  struct Case {
    std::string label, target, lock_file;
    bool marker_names_it;  // the marker holds the directory's own device and inode
    std::string reason;
  } cases[] = {
      {"planted", "x", ours, false, "it was not made there by this tool"},
      {"another lock file", "x", config, true, "its journal changes another lock file"},
      {"a target outside the base", "../escape", ours, true, "its journal cannot be read"},
      {"a target with a slash", "a/../../escape", ours, true, "its journal cannot be read"},
      {"another key", "x", ours, true, "its journal's change is not for skills/x"},
  };
  for (const Case& c : cases) {
    const std::string staging = std::string("skills/") + kStagingPrefix + "1";
    fs::create_directories(staging + "/previous");
    fs::permissions(staging, fs::perms::owner_all);
    struct stat st {};
    ASSERT_EQ(::stat(staging.c_str(), &st), 0);
    WriteTestFile(
        staging + "/staging",
        c.marker_names_it ? std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n" : "");
    WriteTestFile(staging + "/previous/planted", "planted");
    const nlohmann::json journal = {
        {"target", c.target}, {"key", "k"}, {"lock_file", c.lock_file}, {"change", change}};
    WriteTestFile(staging + "/journal", journal.dump());

    const Swept swept = SweepBase("skills");
    EXPECT_FALSE(swept.finished) << c.label;
    ASSERT_EQ(swept.left_alone.size(), 1u) << c.label;
    EXPECT_EQ(swept.left_alone[0].path, staging) << c.label;
    EXPECT_EQ(swept.left_alone[0].reason, c.reason) << c.label;
    EXPECT_EQ(*base::ReadFile(config), config_text) << c.label;
    EXPECT_FALSE(fs::exists(skill::kLockFileName)) << c.label;
    EXPECT_FALSE(fs::exists("escape")) << c.label;
    EXPECT_FALSE(fs::exists("skills/x")) << c.label;
    EXPECT_TRUE(StagingLeft()) << c.label;
    EXPECT_EQ(*base::ReadFile(staging + "/previous/planted"), "planted") << c.label;
    // Said once: the next sweep of this process leaves it without a word.
    EXPECT_TRUE(SweepBase("skills").left_alone.empty()) << c.label;
    fs::remove_all(staging);
  }
}

// A transaction of ours is finished only as it was begun: a journal changed
// afterwards in any of its parts, or a lock file that no longer holds what
// its change starts from, leaves tree, lock and staging directory as they
// are and says why.
TEST_F(SweepTest, AJournalIsFinishedOnlyForItsOwnTargetAndEntry) {
  KilledInstall("1", PutInPlace);
  ASSERT_TRUE(SweepBase("skills").finished);
  const std::string other_lock = Path("other/skill-lock.json");
  struct Case {
    std::string label;
    std::function<void(nlohmann::json&)> edit;  // of the journal
    std::string reason;                         // empty: finished
  } cases[] = {
      {"another lock file", [&](nlohmann::json& j) { j["lock_file"] = other_lock; },
       "its journal changes another lock file"},
      {"another target", [](nlohmann::json& j) { j["target"] = "other"; },
       "its journal's change is not for skills/other"},
      {"an entry of another directory",
       [](nlohmann::json& j) { j["change"]["entry"]["install_dir"] = "skills/other"; },
       "its journal's change is not for skills/demo"},
      {"an entry of another name", [](nlohmann::json& j) { j["change"]["entry"]["name"] = "other"; },
       "its journal's change is not for skills/demo"},
      {"replacing another skill", [](nlohmann::json& j) { j["change"]["replacing"]["name"] = "other"; },
       "its journal's change is not for skills/demo"},
      {"a removal that placed a tree", [](nlohmann::json& j) { j["change"]["kind"] = "remove"; },
       "its journal's change is not for skills/demo"},
      {"an entry the lock does not hold",
       [](nlohmann::json& j) { j["change"]["replacing"]["version"] = "0"; },
       "skill-lock.json does not hold the entry its journal's change starts from"},
      {"an absence the lock does not have", [](nlohmann::json& j) { j["change"].erase("replacing"); },
       "skill-lock.json does not hold the entry its journal's change starts from"},
      {"as it was written", [](nlohmann::json&) {}, ""},
  };
  for (const Case& c : cases) {
    KilledInstall("2", PutInPlace);
    std::string staging;
    for (const auto& e : fs::directory_iterator("skills")) {
      if (e.path().filename().string().starts_with(kStagingPrefix)) staging = e.path().string();
    }
    ASSERT_FALSE(staging.empty()) << c.label;
    nlohmann::json journal = nlohmann::json::parse(*base::ReadFile(staging + "/journal"));
    c.edit(journal);
    WriteTestFile(staging + "/journal", journal.dump());
    const std::string lock_before = *base::ReadFile(skill::kLockFileName);

    const Swept swept = SweepBase("skills");
    if (c.reason.empty()) {
      EXPECT_TRUE(swept.finished);
      EXPECT_TRUE(swept.left_alone.empty());
      EXPECT_EQ(LockedVersion(), "2");
      EXPECT_FALSE(StagingLeft());
      continue;
    }
    EXPECT_FALSE(swept.finished) << c.label;
    ASSERT_EQ(swept.left_alone.size(), 1u) << c.label;
    EXPECT_EQ(swept.left_alone[0].path, staging) << c.label;
    EXPECT_EQ(swept.left_alone[0].reason, c.reason) << c.label;
    EXPECT_EQ(*base::ReadFile(skill::kLockFileName), lock_before) << c.label;
    EXPECT_EQ(InstalledVersion(), "2") << c.label;  // the tree the journal placed stays too
    EXPECT_TRUE(StagingLeft()) << c.label;
    EXPECT_FALSE(fs::exists(other_lock)) << c.label;
    // Put back as it was before the killed run, for the next case.
    fs::remove_all(staging);
    fs::remove_all("skills/demo");
    WriteTestFile("skills/demo/SKILL.md", "1");
  }
}

// A staging directory whose installation another run holds is left to it.
TEST_F(SweepTest, AnotherRunsInstallationIsLeftAlone) {
  KilledInstall("1", PutInPlace);
  auto held = WriterLock::Acquire(*WriterLock::KeyOf("skills/demo"), {}, nullptr);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(SweepBase("skills").finished);
  EXPECT_TRUE(StagingLeft());
  EXPECT_TRUE(SweepBase("skills", held->key()).finished);  // the holder's own sweep
  EXPECT_EQ(LockedVersion(), "1");
}

}  // namespace
}  // namespace vex::project
