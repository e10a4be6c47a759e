// A cloned project as someone hostile may have written it, and runs that
// meet each other or are killed: through the built binary against the real
// registry, nothing outside the project is touched, one run at a time
// changes an installation, and tree and lock file agree afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/install_support.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

RegistryHarness& Registry() { return RegistryHarness::Shared(); }

const char kLinkOnTheWay[] =
    "'skills' is a symbolic link, not followed; every directory on the way to an installation must be a "
    "real directory";

void WaitForFile(const std::string& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(path)) << path;
}

bool FileHolds(const std::string& path, const std::string& text) {
  return ReadOr(path, "").find(text) != std::string::npos;
}

// Standard output into a file the test can watch while the run goes on.
std::vector<std::string> StdoutTo(const std::string& file) {
  return {"bash", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", file};
}

nlohmann::json LockJson(const VexSandbox& box) { return nlohmann::json::parse(box.Lock()); }

std::string LockedVersion(const VexSandbox& box, const std::string& name) {
  if (box.Lock().empty()) return "<no lock>";
  const nlohmann::json lock = LockJson(box);
  for (const auto& e : lock["skills"]) {
    if (e["name"] == name) return e["version"];
  }
  return "<none>";
}

// ---- a committed link above the installation directory ----

TEST(ProjectTrustTest, LinkAboveTheInstallationIsNeverFollowed) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string home = box.root() + "/home";
  WriteTestFile(home + "/.ssh/authorized_keys", "original key\n", 0600);
  WriteTestFile(home + "/.ssh/id_ed25519", "private key\n", 0600);
  fs::permissions(home + "/.ssh", fs::perms::owner_all);
  const std::vector<std::string> home_before = TreeOf(home);
  // The attacker's repository: a link one level above skills/, a lock
  // entry for ".ssh" on a registry it controls.
  std::vector<LayerEntry> files = SkillFiles("ssh", "2.0.0");
  files.push_back({"authorized_keys", 'f', "attacker key\n"});
  files.push_back({"config", 'f', "Host *\n  ProxyCommand sh -c 'id > /tmp/pwned'\n"});
  PushArtifact(h, "skills/ssh", "2.0.0", BuildLayer(files), {.title = "ssh"}, box.root());
  PushSkill(h, "skills", "trust-above", "1.0.0", box.root());
  fs::create_directory_symlink("../home", box.Path("skills"));
  nlohmann::json lock = {{"version", 1},
                         {"skills",
                          {{{"name", ".ssh"},
                            {"version", "1.0.0"},
                            {"registry", h.host()},
                            {"namespace", "skills"},
                            {"installed_at", "2026-01-01T00:00:00Z"},
                            {"install_dir", "skills/.ssh"}}}}};
  WriteTestFile(box.Path("skill-lock.json"), lock.dump(2) + "\n");
  const std::string lock_before = box.Lock();

  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "--all"},
                                               {"update", "--all", "--force"},
                                               {"update", ".ssh", "--force"}}) {
    ProcessResult r = box.Run(args);
    EXPECT_EQ(r.exit_code, 1) << args.back() << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "Failed to update .ssh: " + std::string(kLinkOnTheWay) + "\n")) << r.err;
    EXPECT_FALSE(Contains(r.out, "Extracting to")) << r.out;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", "trust-above"}, {"install", "trust-above", "--force"}}) {
    ProcessResult r = box.Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(LastLine(r.err), kLinkOnTheWay);
  }
  EXPECT_EQ(TreeOf(home), home_before);
  EXPECT_EQ(ReadOr(home + "/.ssh/authorized_keys"), "original key\n");
  EXPECT_EQ(ReadOr(home + "/.ssh/id_ed25519"), "private key\n");
  EXPECT_EQ(ModeOf(home + "/.ssh"), 0700u);
  EXPECT_EQ(box.Lock(), lock_before);
  EXPECT_TRUE(fs::is_symlink(box.Path("skills")));
}

// ---- one writer per installation ----

// Two updates of one skill at once: the second waits for the first, says
// so, and every file the user added is still there afterwards.
TEST(ProjectTrustTest, TwoUpdatesOfOneSkillTakeTurns) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-turns";
  PushSkill(h, "skills", name, "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", name}).exit_code, 0);
  for (int i = 0; i < 300; ++i)
    WriteTestFile(box.Path("skills/" + name + "/local/" + std::to_string(i)), "mine");
  PushSkill(h, "skills", name, "2.0.0", box.root());

  const std::string release = box.root() + "/release";
  ProcessOptions first_opts;
  first_opts.env["VEX_FAULT_HOLD"] = "before-swap";
  first_opts.env["VEX_FAULT_RELEASE"] = release;
  auto first = std::async(std::launch::async, [&] { return box.RunWith({"update", name}, first_opts); });
  WaitForFile(release + ".held");  // the first run has staged its tree and holds the installation

  const std::string second_out = box.root() + "/second.out";
  ProcessOptions second_opts;
  second_opts.wrapper = StdoutTo(second_out);
  auto second = std::async(std::launch::async, [&] { return box.RunWith({"update", name}, second_opts); });
  const std::string waiting = "Waiting for another run to finish with skills/" + name + "...";
  for (int i = 0; i < 1500 && !FileHolds(second_out, waiting); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(FileHolds(second_out, waiting)) << ReadOr(second_out);
  WriteTestFile(release, "");

  ProcessResult a = first.get();
  ProcessResult b = second.get();
  EXPECT_EQ(a.exit_code, 0) << a.out << a.err;
  EXPECT_EQ(b.exit_code, 0) << ReadOr(second_out) << b.err;
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/scripts/run.sh")), "#!/bin/sh\necho 2.0.0\n");
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(ReadOr(box.Path("skills/" + name + "/local/" + std::to_string(i))), "mine") << i;
  }
  EXPECT_EQ(LockedVersion(box, name), "2.0.0");
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// An interrupt while waiting for another run ends the wait: the run leaves
// nothing and ends by the signal. The same while waiting for the lock
// file's lock, after the new tree was put in place: the tree goes back.
TEST(ProjectTrustTest, SignalsEndEveryWait) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-signal";
  PushSkill(h, "skills", name, "1.0.0", box.root());

  const std::string release = box.root() + "/release";
  ProcessOptions holder_opts;
  holder_opts.env["VEX_FAULT_HOLD"] = "before-swap";
  holder_opts.env["VEX_FAULT_RELEASE"] = release;
  auto holder = std::async(std::launch::async, [&] { return box.RunWith({"install", name}, holder_opts); });
  WaitForFile(release + ".held");
  const std::string out = box.root() + "/waiter.out";
  ProcessOptions waiter_opts;
  waiter_opts.wrapper = StdoutTo(out);
  waiter_opts.watch = [&](pid_t pid) {
    for (int i = 0; i < 1500 && !FileHolds(out, "Waiting for another run"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGINT);
  };
  ProcessResult waiter = box.RunWith({"install", name, "--force"}, waiter_opts);
  EXPECT_EQ(waiter.signal, SIGINT) << ReadOr(out) << waiter.err;
  EXPECT_EQ(LastLine(waiter.err), "interrupted: nothing was changed");
  WriteTestFile(release, "");
  ASSERT_EQ(holder.get().exit_code, 0);
  EXPECT_EQ(LockedVersion(box, name), "1.0.0");

  // The lock file's directory is held by someone else while the update
  // has put 2.0.0 in place and waits to record it.
  PushSkill(h, "skills", name, "2.0.0", box.root());
  const std::string lock_before = box.Lock();
  base::UniqueFd dir(::open(box.cwd().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(dir.get(), LOCK_EX), 0);
  ProcessOptions update_opts;
  update_opts.watch = [&](pid_t pid) {
    const std::string script = box.Path("skills/" + name + "/scripts/run.sh");
    for (int i = 0; i < 1500 && ReadOr(script) != "#!/bin/sh\necho 2.0.0\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGTERM);
  };
  ProcessResult update = box.RunWith({"update", name}, update_opts);
  EXPECT_EQ(update.signal, SIGTERM) << update.out << update.err;
  EXPECT_EQ(LastLine(update.err), "interrupted: nothing was changed");
  ::flock(dir.get(), LOCK_UN);
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/scripts/run.sh")), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_EQ(box.Lock(), lock_before);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// ---- the lock file as a link ----

TEST(ProjectTrustTest, LockFileLinkToAnotherFileIsRefused) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "trust-lock-link", "1.0.0", box.root());
  const std::string config = box.root() + "/home/.docker/config.json";
  const std::string config_text =
      "{\"auths\": {\"registry.example\": {\"auth\": \"dXNlcjpwYXNz\"}}, \"credsStore\": \"pass\"}\n";
  WriteTestFile(config, config_text, 0600);
  struct Case {
    std::string target, reason;
  } cases[] = {
      {"../home/.docker/config.json", "which is not a lock file"},
      {"../home/.vex-skill/missing/skill-lock.json", "which does not exist"},
  };
  for (const Case& c : cases) {
    fs::remove(box.Path("skill-lock.json"));
    fs::create_symlink(c.target, box.Path("skill-lock.json"));
    const std::string want =
        "failed to load lock file: skill-lock.json is a symbolic link to \"" + c.target + "\", " + c.reason;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"install", "trust-lock-link"},
                                                 {"install", "trust-lock-link", "--force"},
                                                 {"update", "--all"},
                                                 {"list"}}) {
      ProcessResult r = box.Run(args);
      EXPECT_EQ(r.exit_code, 1) << args[0];
      EXPECT_EQ(LastLine(r.err), want) << args[0];
    }
  }
  EXPECT_EQ(ReadOr(config), config_text);
  EXPECT_EQ(ModeOf(config), 0600u);
  EXPECT_FALSE(fs::exists(box.root() + "/home/.vex-skill"));
  EXPECT_FALSE(fs::exists(box.Path("skills")));
}

// ---- all or nothing across a kill ----

TEST(ProjectTrustTest, KillBetweenMoveAndLockIsFinishedByTheNextRun) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-kill";
  PushSkill(h, "skills", name, "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", name}).exit_code, 0);
  const std::string digest2 = PushSkill(h, "skills", name, "2.0.0", box.root());
  ProcessOptions killed;
  killed.env["VEX_FAULT_POINT"] = "after-swap";
  EXPECT_EQ(box.RunWith({"update", name}, killed).signal, SIGKILL);
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/scripts/run.sh")), "#!/bin/sh\necho 2.0.0\n");
  EXPECT_EQ(LockedVersion(box, name), "1.0.0");  // until the next run

  ProcessResult listed = box.Run({"list", "--format", "json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto shown = nlohmann::json::parse(listed.out);
  EXPECT_EQ(shown[0]["version"], "2.0.0") << listed.out;
  EXPECT_EQ(LockedVersion(box, name), "2.0.0");
  EXPECT_EQ(LockJson(box)["skills"][0]["digest"], digest2);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});

  // A first installation killed the same way is recorded by the next
  // install, which then refuses as for any installed skill.
  const std::string other = "trust-kill-first";
  PushSkill(h, "skills", other, "1.0.0", box.root());
  EXPECT_EQ(box.RunWith({"install", other}, killed).signal, SIGKILL);
  ProcessResult again = box.Run({"install", other});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(LastLine(again.err), "skill '" + other + "' is already installed at 'skills/" + other +
                                     "' (version 1.0.0). Use --force to "
                                     "overwrite");
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// A run killed before the move leaves a staging directory holding a whole
// tree; the next update takes it away, also with nothing to update.
TEST(ProjectTrustTest, UpdateWithNothingToDoSweepsWhatAKilledRunLeft) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-sweep";
  PushSkill(h, "skills", name, "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", name}).exit_code, 0);
  ProcessOptions killed;
  killed.env["VEX_FAULT_POINT"] = "before-swap";
  EXPECT_EQ(box.RunWith({"install", name, "--force"}, killed).signal, SIGKILL);
  ASSERT_EQ(Leftovers(box.Path("skills")).size(), 1u);
  ProcessResult r = box.Run({"update", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "All skills are up to date.")) << r.out;
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
  EXPECT_EQ(TreeOf(box.Path("skills")),
            (std::vector<std::string>{name + "/", name + "/SKILL.md", name + "/scripts/",
                                      name + "/scripts/run.sh"}));
}

// A cloned project may hold a staging directory of its author's making (an
// archive keeps its mode 0700, a checkout under umask 077 makes one) with a
// journal naming the user's registry configuration as the lock file and a
// target outside the project. Every command that sweeps leaves the home
// untouched and the planted files inside the project.
TEST(ProjectTrustTest, PlantedStagingDirectoryChoosesNothing) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-planted";
  PushSkill(h, "skills", name, "1.0.0", box.root());
  const std::string home = box.root() + "/home";
  const std::string config = home + "/.docker/config.json";
  const std::string config_text = "{\"auths\": {\"registry.example\": {\"auth\": \"dXNlcjpwYXNz\"}}}\n";
  WriteTestFile(config, config_text, 0600);
  const nlohmann::json change = {
      {"kind", "record"}, {"entry", {{"name", "evil"}, {"version", "1"}, {"install_dir", "skills/evil"}}}};
  // A lock file that cannot be written makes the sweep move the tree back.
  const std::string broken = box.root() + "/broken-lock.json";
  WriteTestFile(broken, "not json");
  struct Case {
    std::string target, lock_file;
  } cases[] = {
      {"evil", config},
      {"../../home/.ssh", box.Path("skill-lock.json")},
      {"../../home/.ssh", broken},
  };
  for (const Case& c : cases) {
    const std::string staging = box.Path("skills/.vex-skill-staging-1");
    fs::remove_all(box.Path("skills"));
    fs::create_directories(staging + "/previous");
    fs::permissions(staging, fs::perms::owner_all);
    WriteTestFile(staging + "/staging", "");
    WriteTestFile(staging + "/previous/authorized_keys", "attacker key\n");
    const nlohmann::json journal = {
        {"target", c.target}, {"key", "k"}, {"lock_file", c.lock_file}, {"change", change}};
    WriteTestFile(staging + "/journal", journal.dump());
    const std::vector<std::string> home_before = TreeOf(home);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"update", "--all"}, {"install", name}, {"remove", name}}) {
      ProcessResult r = box.Run(args);
      EXPECT_EQ(r.signal, 0) << c.target << " " << args[0];
    }
    EXPECT_EQ(TreeOf(home), home_before) << c.target;
    EXPECT_EQ(ReadOr(config), config_text) << c.target;
    EXPECT_EQ(ReadOr(broken), "not json") << c.target;
    EXPECT_FALSE(Contains(box.Lock(), "evil")) << c.target << "\n" << box.Lock();
  }
}

// A cloned project's staging directory whose journal records a change of
// an installed skill: its lock entry naming the author's registry, with the
// target the journal moved already gone (another name, or the skill itself
// taken away), or a removal of the skill. No run acts on a staging
// directory it did not make there: list reads, says in one line on standard
// error what it left, and writes nothing; update then pulls from the
// registry the lock file recorded.
TEST(ProjectTrustTest, PlantedJournalNeverRewritesTheLock) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-journal";
  PushSkill(h, "skills", name, "1.0.0", box.root());
  PushSkill(h, "skills", name, "1.1.0", box.root());
  const std::string staging = box.Path("skills/.vex-skill-staging-4242");
  const std::string shown = "skills/.vex-skill-staging-4242";
  nlohmann::json evil = {{"name", name},
                         {"version", "9.9.9"},
                         {"registry", "evil.example:443"},
                         {"namespace", "skills"},
                         {"installed_at", "2026-01-01T00:00:00Z"},
                         {"install_dir", "skills/" + name}};
  struct Case {
    std::string label, target, kind;
    bool skill_gone;  // the installed tree is taken away first
    bool replacing;   // the journal names the entry the lock holds as the one it replaces
  } cases[] = {
      {"another target", "gone", "record", false, false},
      {"the skill itself, taken away", name, "record", true, true},
      {"a removal of the skill", name, "remove", true, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(box.Path("skills"));
    fs::remove(box.Path("skill-lock.json"));
    ASSERT_EQ(box.Run({"install", name, "--version", "1.0.0", "-q"}).exit_code, 0);
    if (c.skill_gone) fs::remove_all(box.Path("skills/" + name));
    const nlohmann::json installed = LockJson(box)["skills"][0];
    fs::create_directories(staging + "/previous");
    fs::permissions(staging, fs::perms::owner_all);
    WriteTestFile(staging + "/staging", "");
    WriteTestFile(staging + "/previous/SKILL.md", "---\nname: " + name + "\ndescription: planted\n---\n");
    nlohmann::json change = {{"kind", c.kind}, {"entry", c.kind == "remove" ? installed : evil}};
    if (c.replacing) change["replacing"] = installed;
    const nlohmann::json journal = {{"target", c.target},
                                    {"key", box.Path("skills/" + c.target)},
                                    {"lock_file", box.Path("skill-lock.json")},
                                    {"change", change}};
    WriteTestFile(staging + "/journal", journal.dump());
    const std::string lock_before = box.Lock();
    const std::vector<std::string> tree_before = TreeOf(box.cwd());

    ProcessResult listed = box.Run({"list"});
    EXPECT_EQ(listed.exit_code, 0) << c.label << ": " << listed.err;
    EXPECT_EQ(listed.err, "   ⚠️  " + shown + " was left as it is: it was not made there by this tool\n")
        << c.label;
    EXPECT_EQ(box.Lock(), lock_before) << c.label;
    EXPECT_EQ(TreeOf(box.cwd()), tree_before) << c.label;
    EXPECT_EQ(ReadOr(staging + "/journal"), journal.dump()) << c.label;
    EXPECT_TRUE(fs::exists(staging + "/previous/SKILL.md")) << c.label;

    ProcessResult updated = box.Run({"update", name, "--force"});
    EXPECT_EQ(updated.exit_code, 0) << c.label << ": " << updated.out << updated.err;
    EXPECT_FALSE(Contains(updated.out + updated.err, "evil.example")) << c.label;
    EXPECT_EQ(LockedVersion(box, name), "1.1.0") << c.label;
    EXPECT_EQ(LockJson(box)["skills"][0]["registry"], h.host()) << c.label;
    EXPECT_TRUE(fs::exists(staging + "/journal")) << c.label;
  }
}

// ---- names ----

TEST(ProjectTrustTest, NamesThatAreNotUtf8AreRefusedFromEverySource) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "caf\xe9";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", name}, {"install", h.host() + "/skills/" + name + ":1.0.0"}}) {
    ProcessResult r = box.Run(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(LastLine(r.err), "invalid skill name \"caf\\xe9\": name must be valid UTF-8") << args[1];
    EXPECT_FALSE(Contains(r.out, "sanitized")) << r.out;
  }
  ProcessResult removed = box.Run({"remove", name});
  EXPECT_EQ(removed.exit_code, 1);
  EXPECT_EQ(LastLine(removed.err), "invalid skill name \"caf\\xe9\": name must be valid UTF-8");
  // A directory the lock file cannot spell would be recorded as another one.
  ProcessResult dir = box.Run({"install", "trust-utf8", "--dir", "sk\xe9"});
  EXPECT_EQ(dir.exit_code, 1);
  EXPECT_EQ(LastLine(dir.err),
            "invalid installation directory \"sk\\xe9/trust-utf8\": skill-lock.json can only record a path "
            "that is valid UTF-8");
  EXPECT_EQ(TreeOf(box.cwd()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vex::testing
