// What a lock entry says is what the commands act on, as it says it now:
// through the built binary against the real registry, a recorded directory
// written with a trailing slash is the same directory everywhere, and a
// restore that waited for an installation acts on the entry the lock file
// holds once it has it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/team_support.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

// ---- a recorded directory with a trailing slash ----

// "skills/demo/" names skills/demo: restore puts the skill there (not into
// skills/demo/demo) and says so, verify compares that tree, update and
// remove find the entry, and the lock file then records the directory
// without the slash.
TEST(LockEntryTrustTest, TrailingSlashInTheRecordedDirectoryIsTheSameDirectory) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox me(h);
  const std::string name = "slash-dir";
  Publish(me, MakeSource(me.root(), name, "1.0.0"), name, "1.0.0");
  Install(me, {name});
  nlohmann::json lock = LockOf(me);
  lock["skills"][0]["install_dir"] = "skills/" + name + "//";

  VexSandbox mate(h);
  WriteLock(mate, lock);
  ProcessResult restored = mate.Run({"restore"});
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_TRUE(Contains(restored.out, "   ✓ " + name + "@1.0.0 restored into skills/" + name + "\n"))
      << restored.out;
  EXPECT_EQ(Snapshot(mate.Path("skills/" + name)), Snapshot(me.Path("skills/" + name)));
  EXPECT_FALSE(fs::exists(mate.Path("skills/" + name + "/" + name)));

  ProcessResult verified = mate.Run({"verify"});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  WriteTestFile(mate.Path("skills/" + name + "/SKILL.md"), "edited\n");
  verified = mate.Run({"verify", "--format", "json"});
  EXPECT_EQ(verified.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(verified.out)[0]["modified"], nlohmann::json::array({"SKILL.md"}))
      << verified.out;
  ProcessResult listed = mate.Run({"list", "--format", "json"});
  EXPECT_EQ(nlohmann::json::parse(listed.out)[0]["install_dir"], "skills/" + name) << listed.out;

  Publish(me, MakeSource(me.root(), name, "1.1.0"), name, "1.1.0");
  ProcessResult updated = mate.Run({"update", name, "--force"});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_EQ(EntryOf(mate, name)["version"], "1.1.0");
  EXPECT_EQ(EntryOf(mate, name)["install_dir"], "skills/" + name);
  EXPECT_EQ(LockOf(mate)["skills"].size(), 1u) << mate.Lock();

  lock = LockOf(mate);
  lock["skills"][0]["install_dir"] = "skills/" + name + "/";
  WriteLock(mate, lock);
  ProcessResult removed = mate.Run({"remove", name});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(mate.Path("skills/" + name)));
  EXPECT_TRUE(LockOf(mate)["skills"].empty()) << mate.Lock();
}

// ---- restore acts on the entry as the lock file holds it once it may ----

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1500 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(path);
}

bool WaitForText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 1500; ++i) {
    if (ReadOr(path, "").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Another run holds the installation (a remove that has taken the skill
// away, an update that has staged 2.0.0) when restore has read the lock
// file and comes to it; restore waits, then acts on what the lock file says
// now: a skill removed meanwhile is skipped with a line, one updated
// meanwhile is restored as the lock records it now, so tree and lock agree.
TEST(LockEntryTrustTest, RestoreActsOnTheEntryAsItIsOnceItHoldsTheInstallation) {
  RegistryHarness& h = TeamRegistry();
  struct Case {
    std::string label;
    std::vector<std::string> holder;  // the run that holds the installation
    std::string hold_at;              // its fault point
    std::string line;                 // what restore says of the skill
    std::string version;              // installed and recorded afterwards; empty: neither
  } cases[] = {
      {"removed",
       {"remove"},
       "after-take-away",
       "   ⚠️  lock-race-removed: no longer in skill-lock.json (removed while restore waited); skipped\n",
       ""},
      {"updated",
       {"update", "--force"},
       "before-swap",
       "   ✓ lock-race-updated@2.0.0 already in place at skills/lock-race-updated\n",
       "2.0.0"},
  };
  for (const Case& c : cases) {
    VexSandbox box(h);
    const std::string name = "lock-race-" + c.label;
    Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
    Install(box, {name});
    Publish(box, MakeSource(box.root(), name, "2.0.0"), name, "2.0.0");

    const std::string release = box.root() + "/release";
    ProcessOptions held;
    held.env["VEX_FAULT_HOLD"] = c.hold_at;
    held.env["VEX_FAULT_RELEASE"] = release;
    std::vector<std::string> holder = c.holder;
    holder.insert(holder.begin() + 1, name);
    auto holding = std::async(std::launch::async, [&] { return box.RunWith(holder, held); });
    ASSERT_TRUE(WaitForFile(release + ".held")) << c.label;

    const std::string out = box.root() + "/restore.out";
    ProcessOptions restore_opts;
    restore_opts.wrapper = {"bash", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", out};
    auto restoring = std::async(std::launch::async, [&] {
      return box.RunWith({"restore", "--force"}, restore_opts);
    });
    EXPECT_TRUE(WaitForText(out, "Waiting for another run to finish with skills/" + name + "..."))
        << c.label << ": " << ReadOr(out);
    WriteTestFile(release, "");
    ProcessResult held_result = holding.get();
    EXPECT_EQ(held_result.exit_code, 0) << c.label << ": " << held_result.err;
    ProcessResult restored = restoring.get();
    EXPECT_EQ(restored.exit_code, 0) << c.label << ": " << ReadOr(out) << restored.err;
    EXPECT_TRUE(Contains(ReadOr(out), c.line)) << c.label << ": " << ReadOr(out);
    if (c.version.empty()) {
      EXPECT_FALSE(fs::exists(box.Path("skills/" + name))) << c.label;
      EXPECT_TRUE(LockOf(box)["skills"].empty()) << c.label << ": " << box.Lock();
    } else {
      EXPECT_EQ(EntryOf(box, name)["version"], c.version) << c.label;
      EXPECT_TRUE(Contains(ReadOr(box.Path("skills/" + name + "/SKILL.md")), "version: " + c.version))
          << c.label;
    }
    EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{}) << c.label;
  }
}

}  // namespace
}  // namespace vex::testing
