// The update command through the built binary against a real registry:
// argument rules, the check lines, the check-only / dry-run / update
// decision, per-skill failures, --force, and names from a hostile lock file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/install_support.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

RegistryHarness& Registry() { return RegistryHarness::Shared(); }

nlohmann::json LockJson(const VexSandbox& box) { return nlohmann::json::parse(box.Lock()); }

TEST(UpdateCommandTest, ArgumentRules) {
  VexSandbox box(Registry());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"update"}, "Error: must specify skill-name or use --all to update all skills\n"},
      {{"update", "a", "--all"}, "Error: cannot specify skill-name when using --all\n"},
      {{"update", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"update", "not-there"}, "Error: skill 'not-there' is not installed\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = box.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.size();
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
  }
}

// Every example of the help text passes the argument rules: run where
// nothing is installed, each either succeeds or stops at the lock file.
TEST(UpdateCommandTest, HelpExamplesPassTheArgumentRules) {
  VexSandbox box(Registry());
  ProcessResult help = box.Run({"update", "--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  std::vector<std::vector<std::string>> examples;
  std::istringstream lines(help.out);
  bool in_examples = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Examples:" || line == "Usage:") in_examples = line == "Examples:";
    if (!in_examples) continue;
    std::istringstream words(line);
    std::vector<std::string> args;
    std::string word;
    words >> word;
    if (word != "vex-skill") continue;
    while (words >> word) args.push_back(word);
    examples.push_back(args);
  }
  ASSERT_EQ(examples.size(), 5u) << help.out;
  for (const auto& args : examples) {
    ProcessResult r = box.Run(args);
    const bool all = std::find(args.begin(), args.end(), "--all") != args.end();
    if (all) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "  No skills installed\n");
    } else {
      EXPECT_EQ(LastLine(r.err), "skill 'my-skill' is not installed") << r.err;
    }
  }
}

TEST(UpdateCommandTest, NothingInstalledNeedsNoCredentials) {
  VexSandbox box(Registry());
  box.env()["REGISTRY_USERNAME"] = std::nullopt;
  box.env()["REGISTRY_PASSWORD"] = std::nullopt;
  ProcessResult r = box.Run({"update", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  No skills installed\n");
}

TEST(UpdateCommandTest, MissingCredentials) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "upd-creds", "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", "upd-creds"}).exit_code, 0);
  box.env()["REGISTRY_PASSWORD"] = std::nullopt;
  ProcessResult r = box.Run({"update", "upd-creds"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: password is required. Please set it via --password flag or "
                        "REGISTRY_PASSWORD environment variable\n"))
      << r.err;
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  // Two skills installed at 1.0.0; the first gets 1.1.0 in the registry.
  void SetUp() override {
    RegistryHarness& h = Registry();
    box_ = std::make_unique<VexSandbox>(h);
    a_ = "upd-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-a";
    b_ = "upd-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-b";
    for (auto& c : a_) c = static_cast<char>(std::tolower(c));
    for (auto& c : b_) c = static_cast<char>(std::tolower(c));
    PushSkill(h, "skills", a_, "1.0.0", box_->root());
    PushSkill(h, "skills", b_, "1.0.0", box_->root());
    ASSERT_EQ(box_->Run({"install", a_}).exit_code, 0);
    ASSERT_EQ(box_->Run({"install", b_}).exit_code, 0);
    newest_ = PushSkill(h, "skills", a_, "1.1.0", box_->root());
  }

  std::unique_ptr<VexSandbox> box_;
  std::string a_, b_, newest_;
};

TEST_F(UpdateFlowTest, CheckOnlyAndDryRunInstallNothing) {
  std::string lock_before = box_->Lock();
  std::string check_lines = "  Checking for updates...\n   ✓ ✓ " + a_ +
                            ": 1.0.0 → 1.1.0 (available)\n   ✓ ✓ " + b_ + ": already up to date\n";
  ProcessResult check = box_->Run({"update", "--all", "--check-only"});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, check_lines + "  1 update(s) available.\n");

  ProcessResult both = box_->Run({"update", "--all", "--check-only", "--dry-run"});
  EXPECT_EQ(both.out, check_lines + "  1 update(s) available.\n");

  ProcessResult dry = box_->Run({"update", "--all", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, check_lines + "  Would update 1 skill(s).\n");

  ProcessResult one = box_->Run({"update", b_, "--dry-run"});
  EXPECT_EQ(one.out,
            "  Checking for updates...\n   ✓ ✓ " + b_ + ": already up to date\n  No updates available.\n");
  EXPECT_EQ(box_->Lock(), lock_before);
  EXPECT_EQ(ReadOr(box_->Path("skills/" + a_ + "/scripts/run.sh")), "#!/bin/sh\necho 1.0.0\n");
}

TEST_F(UpdateFlowTest, UpdatesWhatIsBehindAndRecordsIt) {
  RegistryHarness& h = Registry();
  WriteTestFile(box_->Path("skills/" + a_ + "/stale.txt"), "stale");
  ProcessResult r = box_->Run({"update", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want =
      "  Checking for updates...\n"
      "   ✓ ✓ " +
      a_ +
      ": 1.0.0 → 1.1.0 (available)\n"
      "   ✓ ✓ " +
      b_ +
      ": already up to date\n"
      "  \n"
      "  Updating " +
      a_ +
      "...\n"
      "📥 Pulling " +
      h.host() + "/skills/" + a_ +
      ":1.1.0\n"
      "📂 Extracting to skills/" +
      a_ +
      "\n"
      "   ✓ ✓ Downloaded v1.1.0\n"
      "   ✓ ✓ Updated skill-lock.json\n"
      "   ✓ ✓ Kept 1 file(s) you added in skills/" +
      a_ +
      " (verify lists them as added)\n"
      "  \n"
      "   ✓ Updated 1 skill(s) successfully!\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(ReadOr(box_->Path("skills/" + a_ + "/scripts/run.sh")), "#!/bin/sh\necho 1.1.0\n");
  // Without --force the file the user added stays.
  EXPECT_EQ(ReadOr(box_->Path("skills/" + a_ + "/stale.txt")), "stale");
  nlohmann::json lock = LockJson(*box_);
  ASSERT_EQ(lock["skills"].size(), 2u);
  EXPECT_EQ(lock["skills"][0]["name"], a_);
  EXPECT_EQ(lock["skills"][0]["version"], "1.1.0");
  EXPECT_EQ(lock["skills"][0]["digest"], newest_);
  EXPECT_EQ(lock["skills"][1]["version"], "1.0.0");

  ProcessResult again = box_->Run({"update", "--all"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_TRUE(again.out.ends_with("  All skills are up to date.\n")) << again.out;
}

TEST_F(UpdateFlowTest, ForceRemovesStaleFiles) {
  WriteTestFile(box_->Path("skills/" + a_ + "/stale.txt"), "stale");
  ProcessResult r = box_->Run({"update", a_, "--force", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(TreeOf(box_->Path("skills/" + a_)),
            (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}));
}

// A check that fails leaves it unknown whether that skill is up to date: the
// others are still checked and updated, nothing claims "up to date", and the
// run fails.
TEST_F(UpdateFlowTest, FailedCheckIsReportedAndFailsTheRun) {
  // A third entry whose repository does not exist.
  nlohmann::json lock = LockJson(*box_);
  nlohmann::json ghost = lock["skills"][1];
  ghost["name"] = "upd-ghost-never-pushed";
  ghost["install_dir"] = "skills/upd-ghost-never-pushed";
  lock["skills"].insert(lock["skills"].begin(), ghost);
  WriteTestFile(box_->Path("skill-lock.json"), lock.dump(2) + "\n");

  ProcessResult r = box_->Run({"update", "--all", "--check-only"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("   ✗ ✗ upd-ghost-never-pushed: failed to list tags: failed to list tags: "))
      << r.err;
  EXPECT_TRUE(r.out.ends_with("  1 update(s) available.\n")) << r.out;
  EXPECT_EQ(LastLine(r.err), "failed to check 1 skill(s)");

  // The update that can be made is made; the run still fails.
  ProcessResult upd = box_->Run({"update", "--all"});
  EXPECT_EQ(upd.exit_code, 1) << upd.err;
  EXPECT_TRUE(Contains(upd.out, "   ✓ Updated 1 skill(s) successfully!\n")) << upd.out;
  EXPECT_EQ(LastLine(upd.err), "failed to check 1 skill(s)");
  EXPECT_EQ(LockJson(*box_)["skills"][1]["version"], "1.1.0");

  // Wrong credentials fail the run in every mode, said once.
  box_->env()["REGISTRY_PASSWORD"] = "wrong";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "--all"},
                                               {"update", "--all", "--check-only"},
                                               {"update", "--all", "--dry-run"}}) {
    ProcessResult denied = box_->Run(args);
    EXPECT_EQ(denied.exit_code, 1) << args.back();
    EXPECT_EQ(denied.out, "  Checking for updates...\n") << args.back();
    EXPECT_TRUE(
        LastLine(denied.err).starts_with("registry \"" + Registry().host() + "\" refused the credentials"))
        << denied.err;
    EXPECT_FALSE(Contains(denied.err, "✗")) << denied.err;
  }
}

TEST_F(UpdateFlowTest, FailedPullCountsAsFailure) {
  RegistryHarness& h = Registry();
  PushArtifact(h, "skills/" + b_, "2.0.0", BuildLayer({{"../evil", 'f', "x"}}), {.title = b_}, box_->root());
  ProcessResult r = box_->Run({"update", "--all"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      Contains(r.err, "   ✗ ✗ Failed to update " + b_ +
                          ": failed to pull artifact: failed to extract layer: invalid tar entry path: "
                          "../evil\n"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "Error: failed to update 1 skill(s)\n")) << r.err;
  EXPECT_TRUE(Contains(r.out, "   ✓ Updated 1 skill(s) successfully!\n")) << r.out;
  nlohmann::json lock = LockJson(*box_);
  EXPECT_EQ(lock["skills"][0]["version"], "1.1.0");
  EXPECT_EQ(lock["skills"][1]["version"], "1.0.0");
  EXPECT_FALSE(fs::exists(box_->Path("skills/evil")));
}

TEST_F(UpdateFlowTest, RegistryFromEnvironmentWinsButLockKeepsRecordedOne) {
  RegistryHarness& h = Registry();
  nlohmann::json lock = LockJson(*box_);
  lock["skills"][0]["registry"] = "recorded.example:1";
  WriteTestFile(box_->Path("skill-lock.json"), lock.dump(2) + "\n");
  ProcessResult r = box_->Run({"update", a_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "📥 Pulling " + h.host() + "/skills/" + a_ + ":1.1.0\n")) << r.out;
  EXPECT_EQ(LockJson(*box_)["skills"][0]["registry"], "recorded.example:1");
}

// update writes only where --directory says, and only when the lock entry
// records that very directory: an installation elsewhere is never doubled,
// moved or removed.
TEST_F(UpdateFlowTest, InstalledElsewhereIsNotUpdatedIntoAnotherDirectory) {
  RegistryHarness& h = Registry();
  const std::string name = a_ + "-vendor";
  PushSkill(h, "skills", name, "1.0.0", box_->root());
  ASSERT_EQ(box_->Run({"install", name, "--dir", "vendor/skills"}).exit_code, 0);
  PushSkill(h, "skills", name, "1.1.0", box_->root());
  const std::string lock_before = box_->Lock();
  WriteTestFile(box_->Path("skills/" + name + "/mine.txt"), "not recorded anywhere");

  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", name},
                                               {"update", name, "--force"},
                                               {"update", "--all", "--force"}}) {
    ProcessResult r = box_->Run(args);
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_TRUE(Contains(r.err, "   ✗ ✗ Failed to update " + name + ": skill '" + name +
                                    "' is installed at 'vendor/skills/" + name + "', not at 'skills/" + name +
                                    "'; update it with --directory vendor/skills\n"))
        << r.err;
    EXPECT_EQ(ReadOr(box_->Path("skills/" + name + "/mine.txt")), "not recorded anywhere");
    EXPECT_EQ(ReadOr(box_->Path("vendor/skills/" + name + "/scripts/run.sh")), "#!/bin/sh\necho 1.0.0\n");
  }
  nlohmann::json lock = LockJson(*box_);
  EXPECT_EQ(lock["skills"][2]["install_dir"], "vendor/skills/" + name);
  EXPECT_EQ(lock["skills"].size(), 3u);

  ProcessResult there = box_->Run({"update", name, "--directory", "vendor/skills"});
  ASSERT_EQ(there.exit_code, 0) << there.err;
  EXPECT_EQ(ReadOr(box_->Path("vendor/skills/" + name + "/scripts/run.sh")), "#!/bin/sh\necho 1.1.0\n");
  lock = LockJson(*box_);
  ASSERT_EQ(lock["skills"].size(), 3u);
  EXPECT_EQ(lock["skills"][2]["version"], "1.1.0");
  EXPECT_EQ(lock["skills"][2]["install_dir"], "vendor/skills/" + name);
}

// A lock file written by someone else can name a skill "../../x"; update
// joins that name onto --directory, so it must be refused before anything
// is removed.
TEST_F(UpdateFlowTest, HostileLockNameIsRefused) {
  RegistryHarness& h = Registry();
  std::string victim_name = "upd-victim-" + a_;
  PushSkill(h, "skills", victim_name, "9.0.0", box_->root());
  WriteTestFile(box_->root() + "/" + victim_name + "/keep.txt", "keep");
  nlohmann::json lock = LockJson(*box_);
  nlohmann::json hostile = lock["skills"][1];
  hostile["name"] = "../../" + victim_name;
  lock["skills"] = nlohmann::json::array({hostile});
  WriteTestFile(box_->Path("skill-lock.json"), lock.dump(2) + "\n");

  ProcessResult r = box_->Run({"update", "--all", "--force"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "   ✗ ✗ ../../" + victim_name + ": invalid skill name \"../../" + victim_name +
                                  "\": the installation directory must be a single directory inside the base "
                                  "directory\n"))
      << r.err;
  EXPECT_EQ(ReadOr(box_->root() + "/" + victim_name + "/keep.txt"), "keep");
}

// Checks run several at a time, at most four: the lines still come in the
// order of the lock file, whichever answer arrives first, with every status
// as it would be one at a time. The proxy shows the bound: parallel checks
// need connections of their own, and there are never more than four.
TEST(UpdateConcurrencyTest, ManyChecksKeepTheLockOrder) {
  RegistryOptions proxied;
  proxied.with_proxy = true;
  RegistryHarness& h = RegistryHarness::Shared(proxied);
  VexSandbox box(h);
  struct Skill {
    std::string name;
    std::string installed;  // version in the lock
    std::string pushed;     // highest version in the registry; "" for none
  };
  std::vector<Skill> skills;
  for (int i = 0; i < 11; ++i) {
    const std::string name = "upd-many-" + std::to_string(i);
    switch (i % 3) {
      case 0: skills.push_back({name, "1.0.0", "1.2.0"}); break;
      case 1: skills.push_back({name, "2.0.0", "2.0.0"}); break;
      default: skills.push_back({name, "1.0.0", i == 5 ? "" : "0.9.0"}); break;
    }
  }
  nlohmann::json entries = nlohmann::json::array();
  std::string want_out = "  Checking for updates...\n", want_err;
  for (const Skill& s : skills) {
    if (!s.pushed.empty()) PushSkill(h, "skills", s.name, s.pushed, box.root());
    entries.push_back({{"name", s.name},
                       {"version", s.installed},
                       {"registry", h.host()},
                       {"namespace", "skills"},
                       {"digest", "sha256:" + std::string(64, '0')},
                       {"installed_at", "2024-01-01T00:00:00Z"},
                       {"install_dir", "skills/" + s.name}});
    if (s.pushed.empty()) {
      want_err += "   ✗ ✗ " + s.name + ": failed to list tags: failed to list tags: ";
    } else if (s.pushed > s.installed) {
      want_out += "   ✓ ✓ " + s.name + ": " + s.installed + " → " + s.pushed + " (available)\n";
    } else {
      want_out += "   ✓ ✓ " + s.name + ": already up to date\n";
    }
  }
  WriteTestFile(box.Path("skill-lock.json"), nlohmann::json{{"skills", entries}}.dump(2) + "\n");

  h.ResetProxy();
  ProcessResult r = box.Run({"update", "--all", "--check-only"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, want_out + "  4 update(s) available.\n");
  EXPECT_TRUE(r.err.starts_with(want_err)) << r.err;
  EXPECT_EQ(LastLine(r.err), "failed to check 1 skill(s)");
  EXPECT_LE(h.GetProxyStats().connections, 4);
}

}  // namespace
}  // namespace vex::testing
