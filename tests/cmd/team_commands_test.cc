// The smaller pieces a team relies on, through the built binary against the
// real registry: remove (all or nothing, also when killed), the password
// from standard input on every registry command, and the versions the tool
// chooses by itself, which skip pre-releases.
#include <signal.h>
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

std::vector<std::string> LockedDirs(const VexSandbox& box) {
  std::vector<std::string> out;
  if (box.Lock().empty()) return out;
  const nlohmann::json lock = LockOf(box);
  for (const auto& e : lock["skills"]) {
    out.push_back(e["name"].get<std::string>() + " " + e["install_dir"].get<std::string>());
  }
  return out;
}

void WaitForFile(const std::string& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(path)) << path;
}

// ---- remove ----

TEST(RemoveCommandTest, RemovesTheEntryOfTheNamedDirectoryOnly) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  for (const char* name : {"team-rm", "team-rm-other"})
    Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
  Install(box, {"team-rm"});
  Install(box, {"team-rm", "--dir", "./vendor"});
  Install(box, {"team-rm-other", "--dir", "./vendor"});
  const std::vector<std::string> everything = Snapshot(box.cwd());

  struct Refused {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"remove", "team-rm-other"}, "skill 'team-rm-other' is not installed at 'skills/team-rm-other'"},
      {{"remove", "not-there", "-d", "vendor"}, "skill 'not-there' is not installed at 'vendor/not-there'"},
      {{"uninstall", "not-there"}, "skill 'not-there' is not installed at 'skills/not-there'"},
      {{"remove"}, "accepts 1 arg(s), received 0"},
      {{"remove", "../vendor"},
       "invalid skill name \"../vendor\": the installation directory must be a single directory "
       "inside the base directory"},
  };
  for (const Refused& r : refused) {
    ProcessResult res = box.Run(r.args);
    EXPECT_EQ(res.exit_code, 1) << r.args.back();
    EXPECT_EQ(LastLine(res.err), r.error) << r.args.back();
    EXPECT_EQ(Snapshot(box.cwd()), everything) << r.args.back();
  }

  ProcessResult other = box.Run({"remove", "team-rm-other", "--directory", "./vendor"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out, "   ✓ Removed team-rm-other@1.0.0 from vendor/team-rm-other\n");
  EXPECT_FALSE(fs::exists(box.Path("vendor/team-rm-other")));
  EXPECT_EQ(LockedDirs(box), (std::vector<std::string>{"team-rm skills/team-rm", "team-rm vendor/team-rm"}));

  // The same name in two directories: only the one asked for goes.
  ProcessResult one = box.Run({"uninstall", "team-rm"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "   ✓ Removed team-rm@1.0.0 from skills/team-rm\n");
  EXPECT_FALSE(fs::exists(box.Path("skills/team-rm")));
  EXPECT_TRUE(fs::exists(box.Path("vendor/team-rm/SKILL.md")));
  EXPECT_EQ(LockedDirs(box), std::vector<std::string>{"team-rm vendor/team-rm"});

  // A directory already gone: its entry goes, with a warning.
  fs::remove_all(box.Path("vendor/team-rm"));
  ProcessResult gone = box.Run({"remove", "team-rm", "-d", "vendor"});
  ASSERT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_EQ(gone.out,
            "   ⚠️  vendor/team-rm was already gone; removing its entry from skill-lock.json\n"
            "   ✓ Removed team-rm@1.0.0 from vendor/team-rm\n");
  EXPECT_EQ(LockedDirs(box), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
  EXPECT_EQ(box.Run({"remove", "team-rm", "-d", "vendor", "-q"}).exit_code, 1);
}

// An installation that is now a link: the link goes, never what it points to.
TEST(RemoveCommandTest, LinkAtTheInstallationIsRemovedNotFollowed) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  const std::string name = "team-rm-link";
  Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
  Install(box, {name});
  const std::string elsewhere = box.root() + "/elsewhere";
  WriteTestFile(elsewhere + "/precious.txt", "keep me\n");
  fs::remove_all(box.Path("skills/" + name));
  fs::create_directory_symlink(elsewhere, box.Path("skills/" + name));
  ProcessResult r = box.Run({"remove", name});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(box.Path("skills/" + name))));
  EXPECT_EQ(ReadOr(elsewhere + "/precious.txt"), "keep me\n");
  EXPECT_EQ(LockedDirs(box), std::vector<std::string>{});
}

// A remove killed at any point is finished by the next run: the directory
// and the entry go together.
TEST(RemoveCommandTest, KilledMidwayTreeAndLockAgree) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  const std::string name = "team-rm-kill";
  Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
  Publish(box, MakeSource(box.root(), "team-rm-stays", "1.0.0"), "team-rm-stays", "1.0.0");
  Install(box, {"team-rm-stays"});
  for (const char* point : {"after-take-away", "after-record"}) {
    SCOPED_TRACE(point);
    Install(box, {name});
    ProcessOptions killed;
    killed.env["VEX_FAULT_POINT"] = point;
    ProcessResult r = box.RunWith({"remove", name}, killed);
    EXPECT_EQ(r.signal, SIGKILL) << r.out << r.err;
    EXPECT_FALSE(fs::exists(box.Path("skills/" + name)));

    ProcessResult listed = box.Run({"list", "--format", "json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const nlohmann::json shown = nlohmann::json::parse(listed.out);
    ASSERT_EQ(shown.size(), 1u) << listed.out;
    EXPECT_EQ(shown[0]["name"], "team-rm-stays");
    EXPECT_EQ(LockedDirs(box), std::vector<std::string>{"team-rm-stays skills/team-rm-stays"});
    EXPECT_EQ(TreeOf(box.Path("skills")),
              (std::vector<std::string>{"team-rm-stays/", "team-rm-stays/SKILL.md"}));
    EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
  }
}

// When the lock file cannot be written, the skill is put back as it was.
TEST(RemoveCommandTest, LockThatCannotBeWrittenPutsTheSkillBack) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  const std::string name = "team-rm-back";
  Publish(box, MakeSource(box.root(), name, "1.0.0", {{"scripts/run.sh", "#!/bin/sh\n", 0755}}), name,
          "1.0.0");
  Install(box, {name});
  const std::vector<std::string> installed = Snapshot(box.Path("skills"));
  const std::string lock = box.Lock();

  const std::string release = box.root() + "/release";
  ProcessOptions held;
  held.env["VEX_FAULT_HOLD"] = "after-take-away";
  held.env["VEX_FAULT_RELEASE"] = release;
  auto run = std::async(std::launch::async, [&] { return box.RunWith({"remove", name}, held); });
  WaitForFile(release + ".held");  // moved aside, the lock file not yet written
  EXPECT_FALSE(fs::exists(box.Path("skills/" + name)));
  fs::rename(box.Path("skill-lock.json"), box.root() + "/lock.saved");
  fs::create_directory(box.Path("skill-lock.json"));
  WriteTestFile(release, "");
  ProcessResult r = run.get();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(LastLine(r.err).starts_with("failed to load lock file: ")) << r.err;
  fs::remove(box.Path("skill-lock.json"));
  fs::rename(box.root() + "/lock.saved", box.Path("skill-lock.json"));
  EXPECT_EQ(Snapshot(box.Path("skills")), installed);
  EXPECT_EQ(box.Lock(), lock);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// ---- the password from standard input ----

TEST(PasswordStdinTest, EveryRegistryCommandReadsOneLine) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h), mate(h);
  for (VexSandbox* b : {&box, &mate}) b->env()["REGISTRY_PASSWORD"] = std::nullopt;
  const std::string name = "team-stdin";
  const std::string v1 = MakeSource(box.root(), name, "1.0.0"), v2 = MakeSource(box.root(), name, "1.1.0");
  const std::string pass = h.password();
  struct Step {
    VexSandbox* where;
    std::vector<std::string> args;
    std::string input;  // the right password, as a user or a script pipes it
  } steps[] = {
      {&box, {"publish", "--dir", v1, "--name", name, "--version", "1.0.0"}, pass + "\n"},
      {&box, {"install", name}, pass},
      {&box, {"publish", "--dir", v2, "--name", name, "--version", "1.1.0"}, pass + "\r\n"},
      {&box, {"update", name}, pass + "\nnot the password\n"},
      {&mate, {"restore"}, pass + "\n"},
      {&mate, {"verify"}, pass + "\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0]);
    if (s.args[0] == "restore") CopyLock(box, mate);
    std::vector<std::string> args = s.args;
    args.push_back("--password-stdin");
    const std::vector<std::string> box_before = Snapshot(box.cwd()), mate_before = Snapshot(mate.cwd());

    // With --password too: refused before anything is sent.
    std::vector<std::string> both = args;
    both.insert(both.end(), {s.where == &mate ? "-p" : "--password", pass});
    h.ResetProxy();
    ProcessResult twice = s.where->RunWith(both, ProcessOptions{.stdin_data = s.input});
    EXPECT_EQ(twice.exit_code, 1);
    EXPECT_EQ(LastLine(twice.err), "--password and --password-stdin cannot be used together");
    EXPECT_EQ(h.ProxyLog().size(), 0u);

    // A wrong line is the password used: the registry refuses it.
    ProcessResult wrong = s.where->RunWith(args, ProcessOptions{.stdin_data = "wrong-" + pass + "\n"});
    EXPECT_EQ(wrong.exit_code, 1) << wrong.out;
    EXPECT_TRUE(Contains(wrong.err, "401")) << wrong.err;
    // An empty line is refused, and nothing else stands in for it: not even
    // a password in the environment.
    VexSandbox& where = *s.where;
    for (bool in_env : {false, true}) {
      if (in_env) where.env()["REGISTRY_PASSWORD"] = pass;
      ProcessResult empty = where.RunWith(args, ProcessOptions{.stdin_data = "\n"});
      EXPECT_EQ(empty.exit_code, 1) << empty.out;
      EXPECT_EQ(LastLine(empty.err), "--password-stdin read an empty password from standard input");
      where.env()["REGISTRY_PASSWORD"] = std::nullopt;
    }
    EXPECT_EQ(Snapshot(box.cwd()), box_before);
    EXPECT_EQ(Snapshot(mate.cwd()), mate_before);

    ProcessResult right = s.where->RunWith(args, ProcessOptions{.stdin_data = s.input});
    EXPECT_EQ(right.exit_code, 0) << right.out << right.err;
  }
  EXPECT_EQ(EntryOf(box, name)["version"], "1.1.0");
  EXPECT_EQ(Snapshot(mate.Path("skills")), Snapshot(box.Path("skills")));

  // Standard input wins over the environment, as the flag does.
  mate.env()["REGISTRY_PASSWORD"] = "wrong-" + pass;
  ProcessResult over =
      mate.RunWith({"verify", "--password-stdin"}, ProcessOptions{.stdin_data = pass + "\n"});
  EXPECT_EQ(over.exit_code, 0) << over.err;
}

// ---- the versions the tool chooses ----

// "latest" on install and the newer version update looks for are releases,
// unless what is installed is a pre-release or the repository holds no
// release at all; a pre-release asked for by name is installed as asked.
TEST(PreReleaseChoiceTest, InstallAndUpdateThroughTheBinary) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  struct Case {
    std::vector<std::string> tags;
    std::string asked;               // -v of the install; empty: latest
    std::string installed;           // what install chose
    std::vector<std::string> later;  // tags published after the install
    std::string update;              // the update line for it
  } cases[] = {
      {{"1.0.0", "2.0.0-rc.1"}, "", "1.0.0", {}, "already up to date"},
      {{"1.0.0", "2.0.0-rc.1"},
       "2.0.0-rc.1",
       "2.0.0-rc.1",
       {"2.0.0-rc.2"},
       "2.0.0-rc.1 → 2.0.0-rc.2 (available)"},
      {{"1.0.0-beta.1", "1.0.0-beta.2"}, "", "1.0.0-beta.2", {"1.0.0"}, "1.0.0-beta.2 → 1.0.0 (available)"},
      {{"0.9.0", "1.0.0-rc.1", "latest"}, "", "0.9.0", {"0.9.1-rc.1"}, "already up to date"},
      {{"1.0.0"}, "", "1.0.0", {"1.1.0-rc.1", "1.0.1"}, "1.0.0 → 1.0.1 (available)"},
      {{"2.0.0-rc.2"}, "", "2.0.0-rc.2", {"2.0.0", "2.1.0-rc.1"}, "2.0.0-rc.2 → 2.1.0-rc.1 (available)"},
  };
  int row = 0;
  for (const Case& c : cases) {
    const std::string name = "team-pre-" + std::to_string(row++);
    SCOPED_TRACE(name);
    for (const std::string& tag : c.tags) PushSkill(h, "skills", name, tag, box.root());
    std::vector<std::string> install{"install", name};
    if (!c.asked.empty()) install.insert(install.end(), {"-v", c.asked});
    ProcessResult r = box.Run(install);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(c.asked.empty(), Contains(r.out, "   ✓ Latest version: " + c.installed + "\n")) << r.out;
    EXPECT_EQ(EntryOf(box, name)["version"], c.installed);
    for (const std::string& tag : c.later) PushSkill(h, "skills", name, tag, box.root());
    ProcessResult check = box.Run({"update", name, "--check-only"});
    ASSERT_EQ(check.exit_code, 0) << check.err;
    EXPECT_TRUE(Contains(check.out, name + ": " + c.update + "\n")) << check.out;
  }
  // The update itself installs what the check offered.
  ProcessResult updated = box.Run({"update", "team-pre-5", "-q"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(EntryOf(box, "team-pre-5")["version"], "2.1.0-rc.1");
}

}  // namespace
}  // namespace vex::testing
