// Install and update as a project relies on them, through the built binary
// against a real registry: they happen completely or leave no trace, the
// installed tree is the published tree, and a lock file or an installation
// path written by someone else cannot steer them outside the installation.
#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/install_support.h"
#include "registry/url.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

RegistryHarness& Registry() { return RegistryHarness::Shared(); }

nlohmann::json LockJson(const VexSandbox& box) { return nlohmann::json::parse(box.Lock()); }

// ---- 1. names from a lock file ----

// A NUL inside a lock entry's name used to survive decoding and cut the path
// at the system call ("..\0x" became "..": the whole project went).
TEST(InstallTrustTest, NulInALockNameTouchesNothing) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "trust-nul", "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", "trust-nul"}).exit_code, 0);
  PushSkill(h, "skills", "trust-nul", "2.0.0", box.root());
  WriteTestFile(box.Path(".git/HEAD"), "ref: refs/heads/main\n");
  WriteTestFile(box.Path("src/main.c"), "int main;\n");
  nlohmann::json lock = LockJson(box);
  nlohmann::json real = lock["skills"][0];
  for (const std::string& name : {std::string("..\0trust-nul", 12), std::string(".\0trust-nul", 11)}) {
    nlohmann::json hostile = real;
    hostile["name"] = name;
    lock["skills"].push_back(hostile);
  }
  WriteTestFile(box.Path("skill-lock.json"), lock.dump(2) + "\n");
  const std::vector<std::string> tree_before = TreeOf(box.cwd());

  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "--all", "--force"},
                                               {"update", "--all"},
                                               {"update", "--all", "--check-only"}}) {
    ProcessResult r = box.Run(args);
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_TRUE(Contains(
        r.err, ": invalid skill name \"..\\x00trust-nul\": name cannot contain control characters\n"))
        << r.err;
    EXPECT_TRUE(
        Contains(r.err, ": invalid skill name \".\\x00trust-nul\": name cannot contain control characters\n"))
        << r.err;
    EXPECT_EQ(LastLine(r.err), "failed to check 2 skill(s)") << args.back();
  }
  // The real entry was updated by the first run; nothing else changed.
  EXPECT_EQ(ReadOr(box.Path("skills/trust-nul/scripts/run.sh")), "#!/bin/sh\necho 2.0.0\n");
  EXPECT_EQ(TreeOf(box.cwd()), tree_before);
  EXPECT_EQ(ReadOr(box.Path(".git/HEAD")), "ref: refs/heads/main\n");
}

// ---- 2. links at the installation path ----

TEST(InstallTrustTest, LinkAtTheInstallationPathIsNeverFollowed) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-link";
  PushSkill(h, "skills", name, "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", name}).exit_code, 0);
  // A committed link in place of the installation, pointing at a home's .ssh.
  const std::string ssh = box.root() + "/home/.ssh";
  WriteTestFile(ssh + "/authorized_keys", "original key\n");
  fs::remove_all(box.Path("skills/" + name));
  fs::create_directory_symlink("../../home/.ssh", box.Path("skills/" + name));
  ASSERT_TRUE(fs::exists(box.Path("skills/" + name + "/authorized_keys")));
  std::vector<LayerEntry> files = SkillFiles(name, "1.1.0");
  files.push_back({"authorized_keys", 'f', "attacker key\n"});
  PushArtifact(h, "skills/" + name, "1.1.0", BuildLayer(files), {.title = name}, box.root());
  const std::string refusal = "installation directory 'skills/" + name +
                              "' is a symbolic link, not followed. Use --force to replace it";

  ProcessResult upd = box.Run({"update", "--all"});
  EXPECT_EQ(upd.exit_code, 1);
  EXPECT_TRUE(Contains(upd.err, "   ✗ ✗ Failed to update " + name + ": " + refusal + "\n")) << upd.err;

  fs::create_directories(box.Path("linked"));
  fs::create_directory_symlink("../../home/.ssh", box.Path("linked/" + name));
  ProcessResult inst = box.Run({"install", name, "--dir", "linked"});
  EXPECT_EQ(inst.exit_code, 1);
  EXPECT_EQ(LastLine(inst.err), "installation directory 'linked/" + name +
                                    "' is a symbolic link, not followed. Use --force to replace it");
  EXPECT_EQ(TreeOf(ssh), std::vector<std::string>{"authorized_keys"});
  EXPECT_EQ(ReadOr(ssh + "/authorized_keys"), "original key\n");

  // --force replaces the link itself, never what it points at.
  ProcessResult forced = box.Run({"update", name, "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_FALSE(fs::is_symlink(box.Path("skills/" + name)));
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/authorized_keys")), "attacker key\n");
  ProcessResult forced_install = box.Run({"install", name, "--dir", "linked", "--force"});
  ASSERT_EQ(forced_install.exit_code, 0) << forced_install.err;
  EXPECT_FALSE(fs::is_symlink(box.Path("linked/" + name)));
  EXPECT_EQ(TreeOf(ssh), std::vector<std::string>{"authorized_keys"});
  EXPECT_EQ(ReadOr(ssh + "/authorized_keys"), "original key\n");
}

// ---- 3, 4. the installed tree is the published tree ----

// Archives in the skill's own root, and a folder named like the skill, are
// just files of the skill: installed and updated as published.
TEST(InstallTrustTest, FilesThatLookLikeLayersAreJustFiles) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-exact";
  auto publish = [&](const std::string& version) {
    std::string inner = BuildLayer({{"from-inner-" + version + ".txt", 'f', "inner"}});
    std::vector<LayerEntry> files = {{"SKILL.md", 'f', "---\nname: " + name + "\n---\n" + version},
                                     {"a.tgz", 'f', inner},
                                     {"assets.tar.gz", 'f', inner},
                                     {name, 'd'},
                                     {name + "/letter.md", 'f', "dear " + version}};
    PushArtifact(h, "skills/" + name, version, BuildLayer(files), {.title = name}, box.root());
    return inner;
  };
  const std::string inner1 = publish("1.0.0");
  ProcessResult inst = box.Run({"install", name});
  ASSERT_EQ(inst.exit_code, 0) << inst.err;
  const std::vector<std::string> published = {"SKILL.md", "a.tgz", "assets.tar.gz", name + "/",
                                              name + "/letter.md"};
  EXPECT_EQ(TreeOf(box.Path("skills/" + name)), published);
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/assets.tar.gz")), inner1);

  const std::string inner2 = publish("1.1.0");
  ProcessResult upd = box.Run({"update", name});
  ASSERT_EQ(upd.exit_code, 0) << upd.err;
  EXPECT_EQ(TreeOf(box.Path("skills/" + name)), published);
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/assets.tar.gz")), inner2);
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/" + name + "/letter.md")), "dear 1.1.0");
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/SKILL.md")), "---\nname: " + name + "\n---\n1.1.0");
  EXPECT_EQ(LockJson(box)["skills"][0]["version"], "1.1.0");
  EXPECT_EQ(Leftovers(box.Path("skills")), std::vector<std::string>{});
}

// ---- 5. modes ----

TEST(InstallTrustTest, ScriptsStayRunnable) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-modes";
  const std::string src = box.root() + "/" + name;
  WriteTestFile(src + "/SKILL.md", "---\nname: " + name + "\ndescription: Runs scripts\n---\n");
  WriteTestFile(src + "/scripts/run.sh", "#!/bin/sh\necho ran\n", 0755);
  WriteTestFile(src + "/scripts/owner-only.sh", "#!/bin/sh\necho ran\n", 0700);
  WriteTestFile(src + "/scripts/helper.py", "print('x')\n", 0744);
  WriteTestFile(src + "/docs/readme.md", "read me\n", 0644);
  ProcessResult pub = box.Run({"publish", "--dir", src, "--version", "1.0.0"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  const std::string dir = box.Path("skills/" + name);
  auto expect_modes = [&](const std::string& when) {
    EXPECT_EQ(ModeOf(dir + "/scripts/run.sh"), 0755u) << when;
    EXPECT_EQ(ModeOf(dir + "/scripts/owner-only.sh"), 0755u) << when;
    EXPECT_EQ(ModeOf(dir + "/scripts/helper.py"), 0755u) << when;
    EXPECT_EQ(ModeOf(dir + "/docs/readme.md"), 0644u) << when;
    EXPECT_EQ(ModeOf(dir + "/SKILL.md"), 0644u) << when;
    ProcessResult ran = RunProcess({dir + "/scripts/run.sh"});
    EXPECT_EQ(ran.out, "ran\n") << when << ": " << ran.err;
  };
  ASSERT_EQ(box.Run({"install", name}).exit_code, 0);
  expect_modes("install");
  ASSERT_EQ(box.Run({"publish", "--dir", src, "--version", "1.1.0"}).exit_code, 0);
  ASSERT_EQ(box.Run({"update", name}).exit_code, 0);
  expect_modes("update");
  ASSERT_EQ(box.Run({"install", name, "--force"}).exit_code, 0);
  expect_modes("install --force");
}

// ---- 6. failures and interruptions leave no trace ----

TEST(InstallTrustTest, FailedInstallLeavesNothingAndForcedOneKeepsThePrevious) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-failed";
  PushSkill(h, "skills", name, "1.0.0", box.root());
  PushArtifact(h, "skills/" + name, "2.0.0",
               BuildLayer({{"SKILL.md", 'f', "new"}, {"half.txt", 'f', "h"}, {"../evil", 'f', "x"}}),
               {.title = name}, box.root());

  ProcessResult missing = box.Run({"install", name, "--version", "9.9.9"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_FALSE(fs::exists(box.Path("skills")));
  ProcessResult broken = box.Run({"install", name, "--version", "2.0.0", "--dir", "a/b/c"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(LastLine(broken.err), "failed to extract layer: invalid tar entry path: ../evil");
  EXPECT_FALSE(fs::exists(box.Path("a")));  // the parents made for it are gone too
  EXPECT_EQ(box.Lock(), "");

  ASSERT_EQ(box.Run({"install", name, "--version", "1.0.0"}).exit_code, 0);
  const std::string lock = box.Lock();
  const std::vector<std::string> tree = TreeOf(box.Path("skills/" + name));
  for (const char* version : {"9.9.9", "2.0.0"}) {
    ProcessResult forced = box.Run({"install", name, "--version", version, "--force"});
    EXPECT_EQ(forced.exit_code, 1) << version;
    EXPECT_EQ(TreeOf(box.Path("skills/" + name)), tree) << version;
    EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/scripts/run.sh")), "#!/bin/sh\necho 1.0.0\n");
    EXPECT_EQ(box.Lock(), lock) << version;
  }
  ProcessResult upd = box.Run({"update", name});
  EXPECT_EQ(upd.exit_code, 1);
  EXPECT_EQ(TreeOf(box.Path("skills/" + name)), tree);
  EXPECT_EQ(box.Lock(), lock);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// A disk that fills up (here: a file size limit) fails the install cleanly
// and frees what was written.
TEST(InstallTrustTest, FullDiskFailsCleanly) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-full";
  PushSkill(h, "skills", name, "1.0.0", box.root());
  std::vector<LayerEntry> files = SkillFiles(name, "2.0.0");
  files.push_back({"big.bin", 'f', RandomBytes(2 << 20, 7)});
  PushArtifact(h, "skills/" + name, "2.0.0", BuildLayer(files), {.title = name}, box.root());
  ASSERT_EQ(box.Run({"install", name, "--version", "1.0.0"}).exit_code, 0);
  const std::string lock = box.Lock();

  ProcessOptions limited;
  limited.wrapper = {"bash", "-c", "trap '' XFSZ; ulimit -f 1024; exec \"$@\"", "limited"};
  ProcessResult r = box.RunWith({"install", name, "--version", "2.0.0", "--force"}, limited);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(LastLine(r.err), "file too large")) << r.err;
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/scripts/run.sh")), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_EQ(box.Lock(), lock);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// Ctrl-C (or SIGTERM) in the middle of the download: the staging directory
// goes, the previous installation stays, and the process ends by the signal.
// After SIGKILL the staging directory stays, and the next run sweeps it.
class InterruptTest : public ::testing::TestWithParam<int> {
 protected:
  static RegistryHarness& Slow() {
    // The proxy relays in Python, which keeps a download going long enough.
    return RegistryHarness::Shared({.auth = RegistryOptions::Auth::kBasic, .with_proxy = true});
  }
  static void SetUpTestSuite() {
    RegistryHarness& h = Slow();
    auto dir = base::TempDir::Create("vex-interrupt-");
    std::vector<LayerEntry> files = SkillFiles(kName, "2.0.0");
    files.push_back({"big.bin", 'f', RandomBytes(24 << 20, 11)});
    PushSkill(h, "skills", kName, "1.0.0", dir->path());
    PushArtifact(h, std::string("skills/") + kName, "2.0.0", BuildLayer(files), {.title = kName},
                 dir->path());
  }

  // Whether a layer download below `skills` has written its first bytes.
  // The tree changes while it is walked, so every step takes an error code
  // (a range-for would throw when an entry goes away under it).
  static bool DownloadStarted(const std::string& skills) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(skills, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& e = *it;
      if (e.path().parent_path().filename() == "download" && e.is_regular_file(ec) && e.file_size(ec) > 0) {
        return true;
      }
    }
    return false;
  }

  // Runs args and sends `sig` once the layer download has begun.
  static ProcessResult RunAndSignal(const VexSandbox& box, const std::vector<std::string>& args, int sig) {
    ProcessOptions o;
    o.timeout_seconds = 120;
    const std::string skills = box.Path("skills");
    o.watch = [skills, sig](pid_t pid) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        if (DownloadStarted(skills)) {
          ::kill(pid, sig);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    return box.RunWith(args, o);
  }

  // Installs `first` and then kName at 1.0.0, and publishes `first` 2.0.0:
  // update --all then has two skills to update, the second of them large.
  static void InstallTwoToUpdate(const VexSandbox& box, const std::string& first) {
    RegistryHarness& h = Slow();
    PushSkill(h, "skills", first, "1.0.0", box.root());
    ASSERT_EQ(box.Run({"install", first, "--version", "1.0.0"}).exit_code, 0);
    ASSERT_EQ(box.Run({"install", kName, "--version", "1.0.0"}).exit_code, 0);
    PushSkill(h, "skills", first, "2.0.0", box.root());
  }

  // Runs args with the fault point `point` holding the run: the signal goes
  // while it waits there, then the run goes on.
  static ProcessResult RunSignalledAt(const VexSandbox& box, const std::vector<std::string>& args,
                                      const std::string& point, int sig) {
    const std::string release = box.root() + "/release-" + point;
    fs::remove(release);
    fs::remove(release + ".held");
    ProcessOptions o;
    o.timeout_seconds = 120;
    o.env["VEX_FAULT_HOLD"] = point;
    o.env["VEX_FAULT_RELEASE"] = release;
    o.watch = [release, sig](pid_t pid) {
      for (int i = 0; i < 3000 && !fs::exists(release + ".held"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(pid, sig);
      WriteTestFile(release, "");
    };
    return box.RunWith(args, o);
  }

  // Whether anything below dir is a file with content.
  static bool HoldsFileData(const std::string& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && it->file_size(ec) > 0) return true;
    }
    return false;
  }

  static constexpr char kName[] = "trust-interrupt";
};

TEST_P(InterruptTest, DownloadInterruptedLeavesNoTrace) {
  const int sig = GetParam();
  VexSandbox box(Slow());
  ProcessResult fresh = RunAndSignal(box, {"install", kName, "--version", "2.0.0", "-q"}, sig);
  ASSERT_EQ(fresh.signal, sig) << fresh.exit_code << fresh.err;
  EXPECT_EQ(box.Lock(), "");
  if (sig == SIGKILL) {
    // Its staging directory and the writer lock file it held; the next run
    // takes both away.
    EXPECT_EQ(Leftovers(box.cwd()).size(), 2u);
    EXPECT_FALSE(fs::exists(box.Path("skills/") + kName));
  } else {
    EXPECT_FALSE(fs::exists(box.Path("skills")));
  }

  // No --force needed afterwards, whatever ended the last run.
  ProcessResult ok = box.Run({"install", kName, "--version", "1.0.0"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
  const std::string lock = box.Lock();
  const std::vector<std::string> tree = TreeOf(box.Path(std::string("skills/") + kName));

  ProcessResult forced = RunAndSignal(box, {"install", kName, "--version", "2.0.0", "--force", "-q"}, sig);
  ASSERT_EQ(forced.signal, sig) << forced.exit_code << forced.err;
  EXPECT_EQ(TreeOf(box.Path(std::string("skills/") + kName)), tree);
  EXPECT_EQ(box.Lock(), lock);
  ProcessResult update = RunAndSignal(box, {"update", kName, "-q"}, sig);
  ASSERT_EQ(update.signal, sig) << update.exit_code << update.err;
  EXPECT_EQ(TreeOf(box.Path(std::string("skills/") + kName)), tree);
  EXPECT_EQ(box.Lock(), lock);
  if (sig != SIGKILL) {
    EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
    // Each says, as the last line of standard error, what the interrupt left.
    for (const ProcessResult* r : {&fresh, &forced, &update}) {
      EXPECT_EQ(r->err, "interrupted: nothing was changed\n");
    }
  }
}

// update --all interrupted in its second skill: the first stays updated, the
// second is left as it was, and the line says both.
TEST_P(InterruptTest, UpdateAllSaysWhatWasLeft) {
  const int sig = GetParam();
  if (sig == SIGKILL) GTEST_SKIP() << "a killed process says nothing";
  VexSandbox box(Slow());
  const std::string first = std::string(kName) + "-first";
  InstallTwoToUpdate(box, first);
  const std::vector<std::string> tree = TreeOf(box.Path(std::string("skills/") + kName));

  // The signal goes once the first skill's new version is recorded and the
  // second one's download has begun.
  ProcessOptions o;
  o.timeout_seconds = 120;
  const std::string lock = box.Path("skill-lock.json");
  const std::string skills = box.Path("skills");
  o.watch = [lock, skills, sig](pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(lock);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("\"version\": \"2.0.0\"") != std::string::npos && DownloadStarted(skills)) {
        ::kill(pid, sig);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  ProcessResult r = box.RunWith({"update", "--all", "-q"}, o);
  ASSERT_EQ(r.signal, sig) << r.exit_code << r.err;
  EXPECT_EQ(r.err, "interrupted: " + std::string(kName) +
                       " was left as it was; updated before the interrupt: " + first + "\n");
  EXPECT_EQ(TreeOf(box.Path(std::string("skills/") + kName)), tree);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// update --all interrupted while the first skill's update finishes (its lock
// entry is written, nothing is left to undo): that update stands, and the
// next skill is not begun.
TEST_P(InterruptTest, UpdateAllStopsAfterTheSkillInWhichItCame) {
  const int sig = GetParam();
  if (sig == SIGKILL) GTEST_SKIP() << "a killed process says nothing";
  VexSandbox box(Slow());
  const std::string first = std::string(kName) + "-held";
  InstallTwoToUpdate(box, first);
  const std::vector<std::string> tree = TreeOf(box.Path(std::string("skills/") + kName));

  ProcessResult r = RunSignalledAt(box, {"update", "--all", "-q"}, "after-record", sig);
  ASSERT_EQ(r.signal, sig) << r.exit_code << r.err;
  EXPECT_EQ(r.err, "interrupted: " + std::string(kName) +
                       " was left as it was; updated before the interrupt: " + first + "\n");
  EXPECT_EQ(ReadOr(box.Path("skills/" + first + "/scripts/run.sh")), "#!/bin/sh\necho 2.0.0\n");
  EXPECT_EQ(TreeOf(box.Path(std::string("skills/") + kName)), tree);
  const nlohmann::json lock = LockJson(box);
  ASSERT_EQ(lock["skills"].size(), 2u);
  EXPECT_EQ(lock["skills"][0]["version"], "2.0.0");
  EXPECT_EQ(lock["skills"][1]["version"], "1.0.0");
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// update interrupted while it asks the registry for tags: nothing was begun,
// and the line says so.
TEST_P(InterruptTest, UpdateInterruptedWhileCheckingSaysSo) {
  const int sig = GetParam();
  if (sig == SIGKILL) GTEST_SKIP() << "a killed process says nothing";
  RegistryHarness& h = Slow();
  VexSandbox box(h);
  ASSERT_EQ(box.Run({"install", kName, "--version", "1.0.0"}).exit_code, 0);
  const std::string lock = box.Lock();
  h.ClearFaults();
  h.ResetProxy();
  h.SetFault("stall=headers&count=-1&match=" +
             registry::QueryEscape("GET /v2/skills/" + std::string(kName) + "/tags/list"));
  ProcessOptions o;
  o.timeout_seconds = 120;
  o.watch = [&h, sig](pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
      for (const ProxyRequest& r : h.ProxyLog()) {
        if (r.fault == "stall") {
          ::kill(pid, sig);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  ProcessResult r = box.RunWith({"update", "--all"}, o);
  h.ClearFaults();
  ASSERT_EQ(r.signal, sig) << r.exit_code << r.err;
  EXPECT_EQ(r.err, "interrupted: nothing was changed\n");
  EXPECT_EQ(box.Lock(), lock);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// remove interrupted after it took the tree away, before the lock file is
// written: the tree goes back, and the line says so.
TEST_P(InterruptTest, RemoveInterruptedPutsTheSkillBack) {
  const int sig = GetParam();
  if (sig == SIGKILL) GTEST_SKIP() << "a killed process says nothing";
  VexSandbox box(Slow());
  ASSERT_EQ(box.Run({"install", kName, "--version", "1.0.0"}).exit_code, 0);
  const std::string lock = box.Lock();
  const std::vector<std::string> tree = TreeOf(box.Path(std::string("skills/") + kName));

  ProcessResult r = RunSignalledAt(box, {"remove", kName, "-q"}, "after-take-away", sig);
  ASSERT_EQ(r.signal, sig) << r.exit_code << r.err;
  EXPECT_EQ(r.err, "interrupted: nothing was changed\n");
  EXPECT_EQ(TreeOf(box.Path(std::string("skills/") + kName)), tree);
  EXPECT_EQ(box.Lock(), lock);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// restore and verify interrupted while they download the layer: restore
// leaves the missing skill missing, verify leaves no download behind, and
// each says that nothing was changed.
TEST_P(InterruptTest, RestoreAndVerifyInterruptedLeaveNoTrace) {
  const int sig = GetParam();
  if (sig == SIGKILL) GTEST_SKIP() << "a killed process says nothing";
  VexSandbox box(Slow());
  const std::string tmp = box.root() + "/tmp";
  fs::create_directories(tmp);
  box.env()["TMPDIR"] = tmp;
  ASSERT_EQ(box.Run({"install", kName, "--version", "2.0.0"}).exit_code, 0);
  const std::string lock = box.Lock();
  ASSERT_FALSE(HoldsFileData(tmp));

  ProcessOptions o;
  o.timeout_seconds = 120;
  o.watch = [tmp, sig](pid_t pid) {
    for (int i = 0; i < 30000 && !HoldsFileData(tmp); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, sig);
  };
  ProcessResult verify = box.RunWith({"verify", "-q"}, o);
  ASSERT_EQ(verify.signal, sig) << verify.exit_code << verify.err;
  EXPECT_EQ(verify.err, "interrupted: nothing was changed\n");
  EXPECT_FALSE(HoldsFileData(tmp));

  fs::remove_all(box.Path(std::string("skills/") + kName));
  ProcessResult restore = RunAndSignal(box, {"restore", "-q"}, sig);
  ASSERT_EQ(restore.signal, sig) << restore.exit_code << restore.err;
  EXPECT_EQ(restore.err, "interrupted: nothing was changed\n");
  EXPECT_FALSE(fs::exists(box.Path(std::string("skills/") + kName)));
  EXPECT_EQ(box.Lock(), lock);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// restore interrupted in its second skill: the first stays restored, and the
// line names it.
TEST_P(InterruptTest, RestoreSaysWhatItRestoredBeforeTheInterrupt) {
  const int sig = GetParam();
  if (sig == SIGKILL) GTEST_SKIP() << "a killed process says nothing";
  RegistryHarness& h = Slow();
  VexSandbox box(h);
  const std::string first = std::string(kName) + "-first";
  PushSkill(h, "skills", first, "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", first, "--version", "1.0.0"}).exit_code, 0);
  ASSERT_EQ(box.Run({"install", kName, "--version", "2.0.0"}).exit_code, 0);
  const std::string lock = box.Lock();
  fs::remove_all(box.Path("skills/" + first));
  fs::remove_all(box.Path(std::string("skills/") + kName));

  ProcessOptions o;
  o.timeout_seconds = 120;
  const std::string skills = box.Path("skills");
  const std::string restored = box.Path("skills/" + first + "/SKILL.md");
  o.watch = [skills, restored, sig](pid_t pid) {
    for (int i = 0; i < 30000 && !(fs::exists(restored) && DownloadStarted(skills)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, sig);
  };
  ProcessResult r = box.RunWith({"restore", "--jobs", "1", "-q"}, o);
  ASSERT_EQ(r.signal, sig) << r.exit_code << r.err;
  EXPECT_EQ(r.err,
            "interrupted: restored before the interrupt: " + first + "; the others were left as they were\n");
  EXPECT_TRUE(fs::exists(restored));
  EXPECT_FALSE(fs::exists(box.Path(std::string("skills/") + kName)));
  EXPECT_EQ(box.Lock(), lock);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGINT    ? "sigint"
                                              : param.param == SIGTERM ? "sigterm"
                                                                       : "sigkill");
                         });

// ---- 8. a failed check is never "up to date" ----

TEST(InstallTrustTest, UnreachableRegistryFailsEveryUpdateMode) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "trust-unreachable", "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", "trust-unreachable"}).exit_code, 0);
  const std::string refused = "registry \"" + h.host() + "\" refused the credentials of user \"" +
                              h.username() + "\", given by REGISTRY_USERNAME and REGISTRY_PASSWORD: GET ";
  struct Case {
    const char* label;
    std::string var, value;
    std::string err_start, last_start;  // the run fails with these
  } cases[] = {
      {"wrong password", "REGISTRY_PASSWORD", "wrong", "Error: " + refused, refused},
      {"untrusted CA", "SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt",
       "   ✗ ✗ trust-unreachable: failed to list tags: ", "failed to check 1 skill(s)"},
      {"wrong namespace", "VEX_SKILL_NAMESPACE", "nope",
       "   ✗ ✗ trust-unreachable: failed to list tags: ", "failed to check 1 skill(s)"},
  };
  for (const Case& c : cases) {
    VexSandbox other(h);
    fs::copy_file(box.Path("skill-lock.json"), other.Path("skill-lock.json"));
    other.env()[c.var] = c.value;
    for (const char* mode : {"--check-only", "--dry-run", "--force"}) {
      ProcessResult r = other.Run({"update", "--all", mode});
      EXPECT_EQ(r.exit_code, 1) << c.label << " " << mode;
      EXPECT_EQ(r.out, "  Checking for updates...\n") << c.label << " " << mode;
      EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
      EXPECT_TRUE(LastLine(r.err).starts_with(c.last_start)) << c.label << " " << mode << "\n" << r.err;
    }
  }
}

// ---- 9. pre-releases ----

TEST(InstallTrustTest, PreReleasesRankBelowTheirRelease) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-pre";
  for (const char* v : {"1.9.0", "2.0.0", "2.0.0-rc.1", "2.0.0-beta"})
    PushSkill(h, "skills", name, v, box.root());
  ProcessResult inst = box.Run({"install", name});
  ASSERT_EQ(inst.exit_code, 0) << inst.err;
  EXPECT_EQ(Lines(inst.out)[1], "   ✓ Latest version: 2.0.0");
  ProcessResult check = box.Run({"update", name, "--check-only"});
  EXPECT_EQ(check.out, "  Checking for updates...\n   ✓ ✓ " + name +
                           ": already up to date\n  All skills are up to date.\n");
  // A newer pre-release is offered only to someone on a pre-release.
  PushSkill(h, "skills", name, "2.1.0-rc.1", box.root());
  check = box.Run({"update", name, "--check-only"});
  EXPECT_TRUE(Contains(check.out, name + ": already up to date")) << check.out;
  ProcessResult rc = box.Run({"install", name, "--force", "-v", "2.0.0-rc.1", "-q"});
  ASSERT_EQ(rc.exit_code, 0) << rc.err;
  check = box.Run({"update", name, "--check-only"});
  EXPECT_TRUE(Contains(check.out, name + ": 2.0.0-rc.1 → 2.1.0-rc.1 (available)")) << check.out;
}

// ---- 10. a reference with a registry port ----

TEST(InstallTrustTest, ReferenceWithARegistryPort) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  box.env()["VEX_SKILL_REGISTRY"] = std::nullopt;
  box.env()["VEX_SKILL_NAMESPACE"] = std::nullopt;
  const std::string name = "trust-port";
  const std::string src = box.root() + "/" + name;
  WriteTestFile(src + "/SKILL.md", "---\nname: " + name + "\ndescription: Port\n---\n");
  ProcessResult pub = box.Run({"publish", h.host() + "/team/" + name + ":1.0.0", "--dir", src});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  EXPECT_TRUE(Contains(pub.out, "📤 Publishing to " + h.host() + "/team/" + name + ":1.0.0\n")) << pub.out;
  ProcessResult inst = box.Run({"install", h.host() + "/team/" + name + ":1.0.0"});
  ASSERT_EQ(inst.exit_code, 0) << inst.err;
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/SKILL.md")), ReadOr(src + "/SKILL.md"));
  nlohmann::json entry = LockJson(box)["skills"][0];
  EXPECT_EQ(entry["registry"], h.host());
  EXPECT_EQ(entry["namespace"], "team");
}

// ---- 11. deep layers, few descriptors ----

TEST(InstallTrustTest, DeepLayersInstallReplaceAndMergeWithFewDescriptors) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string name = "trust-deep";
  auto deep_layer = [&](const std::string& version) {
    std::vector<LayerEntry> files = SkillFiles(name, version);
    std::string path;
    for (int depth = 1; depth <= 1500; ++depth) {
      path += "d/";
      if (depth % 300 == 0) files.push_back({path + "at-" + std::to_string(depth), 'f', version});
    }
    return BuildLayer(files);
  };
  PushArtifact(h, "skills/" + name, "1.0.0", deep_layer("1.0.0"), {.title = name}, box.root());
  PushArtifact(h, "skills/" + name, "1.1.0", deep_layer("1.1.0"), {.title = name}, box.root());
  ProcessOptions few;
  few.wrapper = {"bash", "-c", "ulimit -n 200; exec \"$@\"", "few"};
  std::string bottom = box.Path("skills/" + name);
  for (int depth = 1; depth <= 1500; ++depth) bottom += "/d";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", name, "--version", "1.0.0"},
        {"install", name, "--version", "1.0.0", "--force"},
        {"update", name},
        {"install", name, "--version", "1.0.0", "--force"},
        {"update", name, "--force"}}) {
    ProcessResult r = box.RunWith(args, few);
    ASSERT_EQ(r.exit_code, 0) << args[0] << " " << args.back() << ": " << r.err;
    const std::string version = args[0] == "update" ? "1.1.0" : "1.0.0";
    EXPECT_EQ(ReadOr(bottom + "/at-1500"), version) << args[0] << " " << args.back();
  }
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

// ---- 13. the lock file itself ----

TEST(InstallTrustTest, LockFileThatIsNotAFileFailsFast) {
  VexSandbox box(Registry());
  ASSERT_EQ(::mkfifo(box.Path("skill-lock.json").c_str(), 0644), 0);
  ProcessOptions o;
  o.timeout_seconds = 30;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"update", "--all"}, {"install", "trust-fifo"}}) {
    ProcessResult r = box.RunWith(args, o);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(LastLine(r.err),
              "failed to load lock file: failed to read lock file: read skill-lock.json: not a regular file")
        << args[0];
  }
  fs::remove(box.Path("skill-lock.json"));
  fs::create_symlink("/dev/zero", box.Path("skill-lock.json"));
  ProcessResult zero = box.RunWith({"list"}, o);
  EXPECT_EQ(
      LastLine(zero.err),
      "failed to load lock file: skill-lock.json is a symbolic link to \"/dev/zero\", which is not a lock "
      "file");
}

TEST(InstallTrustTest, LockFileLinkedToASharedLockStaysALink) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "trust-shared", "1.0.0", box.root());
  const std::string shared = box.root() + "/shared/skill-lock.json";
  WriteTestFile(shared, "{\"version\": 1, \"skills\": []}\n");
  fs::create_symlink(shared, box.Path("skill-lock.json"));
  ASSERT_EQ(box.Run({"install", "trust-shared"}).exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(box.Path("skill-lock.json")));
  nlohmann::json lock = nlohmann::json::parse(ReadOr(shared));
  ASSERT_EQ(lock["skills"].size(), 1u);
  EXPECT_EQ(lock["skills"][0]["name"], "trust-shared");
}

}  // namespace
}  // namespace vex::testing
