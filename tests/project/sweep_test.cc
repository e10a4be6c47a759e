// A run killed in the middle of a transaction leaves its staging directory;
// the next sweep makes tree and lock file agree again.
#include "project/sweep.h"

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
      journal.change.entry = {.name = "demo", .install_dir = "skills/demo"};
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
  EXPECT_TRUE(SweepBase("skills"));
  EXPECT_EQ(LockedVersion(), "1");
  EXPECT_FALSE(StagingLeft());

  // An update killed the same way: the lock catches up, the old tree goes.
  KilledInstall("2", PutInPlace);
  EXPECT_EQ(InstalledVersion(), "2");
  EXPECT_EQ(LockedVersion(), "1");
  EXPECT_TRUE(SweepBase("skills"));
  EXPECT_EQ(LockedVersion(), "2");
  EXPECT_EQ(InstalledVersion(), "2");
  EXPECT_FALSE(StagingLeft());
}

TEST_F(SweepTest, KilledBeforeTheMoveLeavesTheOldInstallation) {
  KilledInstall("1", PutInPlace);
  SweepBase("skills");
  KilledInstall("2", [](Staging&, const Journal&) {});
  EXPECT_FALSE(SweepBase("skills"));  // nothing had been moved: nothing to finish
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
  EXPECT_TRUE(SweepBase("skills"));
  EXPECT_EQ(InstalledVersion(), "1");
  EXPECT_FALSE(StagingLeft());
  EXPECT_EQ(*base::ReadFile(skill::kLockFileName), "not json");
}

TEST_F(SweepTest, KilledRemovalIsFinished) {
  KilledInstall("1", PutInPlace);
  SweepBase("skills");
  KilledRemoval(LockChange::Kind::kRemove);
  EXPECT_FALSE(fs::exists("skills/demo"));
  EXPECT_TRUE(SweepBase("skills"));
  EXPECT_EQ(LockedVersion(), "<none>");
  EXPECT_FALSE(StagingLeft());
}

// The installation record follows the tree: a killed install is recorded
// when the sweep finishes it, and a killed removal by restore (of a skill
// the lock file no longer records) is forgotten, the lock file untouched.
TEST_F(SweepTest, KilledRunsLeaveTheRecordAgreeingWithTheTree) {
  KilledInstall("1", PutInPlace);
  EXPECT_EQ(LoadInstalled().entries.size(), 0u);
  EXPECT_TRUE(SweepBase("skills"));
  ASSERT_NE(LoadInstalled().Find("skills/demo"), nullptr);
  EXPECT_EQ(LoadInstalled().Find("skills/demo")->version, "1");
  const std::string lock = *base::ReadFile(skill::kLockFileName);

  KilledRemoval(LockChange::Kind::kForget);
  EXPECT_FALSE(fs::exists("skills/demo"));
  EXPECT_NE(LoadInstalled().Find("skills/demo"), nullptr);
  EXPECT_TRUE(SweepBase("skills"));
  EXPECT_EQ(LoadInstalled().Find("skills/demo"), nullptr);
  EXPECT_FALSE(fs::exists("skills/demo"));
  EXPECT_EQ(*base::ReadFile(skill::kLockFileName), lock);
  EXPECT_FALSE(StagingLeft());
}

// A staging directory is a directory of the project, and an archive of a
// project can hold one, mode and marker included: its journal never chooses
// the file that is written or where a tree goes.
TEST_F(SweepTest, AJournalSomeoneElseWroteChoosesNothing) {
  const std::string config = Path("home/.docker/config.json");
  const std::string config_text = "{\"auths\": {}, \"credsStore\": \"pass\"}\n";
  WriteTestFile(config, config_text);
  const nlohmann::json change = {{"kind", "record"},
                                 {"entry", {{"name", "x"}, {"version", "1"}, {"install_dir", "skills/x"}}}};
  struct Case {
    std::string label, target, lock_file;
    bool left;  // the staging directory stays (another working directory's) or goes (malformed)
  } cases[] = {
      {"another lock file", "x", config, true},
      {"a target outside the base", "../escape", *AbsoluteLockPath(skill::kLockFileName), false},
      {"a target with a slash", "a/../../escape", *AbsoluteLockPath(skill::kLockFileName), false},
  };
  for (const Case& c : cases) {
    const std::string staging = std::string("skills/") + kStagingPrefix + "1";
    fs::create_directories(staging + "/previous");
    fs::permissions(staging, fs::perms::owner_all);
    WriteTestFile(staging + "/staging", "");
    WriteTestFile(staging + "/previous/planted", "planted");
    const nlohmann::json journal = {
        {"target", c.target}, {"key", "k"}, {"lock_file", c.lock_file}, {"change", change}};
    WriteTestFile(staging + "/journal", journal.dump());

    EXPECT_FALSE(SweepBase("skills")) << c.label;
    EXPECT_EQ(*base::ReadFile(config), config_text) << c.label;
    EXPECT_FALSE(fs::exists(skill::kLockFileName)) << c.label;
    EXPECT_FALSE(fs::exists("escape")) << c.label;
    EXPECT_FALSE(fs::exists("skills/x")) << c.label;
    EXPECT_EQ(StagingLeft(), c.left) << c.label;
    fs::remove_all(staging);
  }
}

// A staging directory whose installation another run holds is left to it.
TEST_F(SweepTest, AnotherRunsInstallationIsLeftAlone) {
  KilledInstall("1", PutInPlace);
  auto held = WriterLock::Acquire(*WriterLock::KeyOf("skills/demo"), {}, nullptr);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(SweepBase("skills"));
  EXPECT_TRUE(StagingLeft());
  EXPECT_TRUE(SweepBase("skills", held->key()));  // the holder's own sweep
  EXPECT_EQ(LockedVersion(), "1");
}

}  // namespace
}  // namespace vex::project
