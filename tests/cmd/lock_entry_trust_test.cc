// What a lock entry says is what the commands act on, as it says it now:
// through the built binary against the real registry, a recorded directory
// written with a trailing slash is the same directory everywhere, and a
// restore that waited for an installation acts on the entry the lock file
// holds once it has it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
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

}  // namespace
}  // namespace vex::testing
