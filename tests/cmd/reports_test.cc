// What publish, install, restore and update tell scripts, through the
// built binary against the real registry (behind the fault proxy): each
// --format json document is read whole (nothing else on standard output)
// and checked field by field against the registry and the lock file, no
// spinner is drawn beside one, and update's --exit-code sets the status
// by whether updates are available.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/report_support.h"

namespace vex::testing {
namespace {

// ---- publish ----

TEST(PublishReportTest, JsonNamesWhatWasPublished) {
  RegistryHarness& h = TeamRegistry();
  const std::string ns = TestNamespace();
  VexSandbox box(h, ns);
  const std::string src = MakeDescribedSource(box, "packed", "notes\n");
  const std::vector<std::string> args = {"publish", "--dir", src, "--version", "1.0.0", "--format", "json"};
  ProcessResult r = box.Run(args);
  EXPECT_EQ(r.err, "");  // no spinner, no hint
  const nlohmann::json doc = Document(r);
  const std::string manifest = ManifestOf(h, ns + "/packed:1.0.0");
  const std::string reference = h.host() + "/" + ns + "/packed:1.0.0";
  EXPECT_EQ(doc["name"], "packed");
  EXPECT_EQ(doc["version"], "1.0.0");
  EXPECT_EQ(doc["reference"], reference);
  EXPECT_EQ(doc["digest"], DigestOf(manifest));
  EXPECT_EQ(doc["pinned"], reference + "@" + DigestOf(manifest));
  EXPECT_EQ(doc["uploaded"], true);
  EXPECT_TRUE(doc["replaced"].is_null());
  EXPECT_EQ(doc["layer_size"], nlohmann::json::parse(manifest)["layers"][0]["size"]);
  EXPECT_EQ(doc["files"], 3);
  EXPECT_EQ(doc["files_size"], SizeOfFiles(src));

  // The same content again: nothing is sent, and the report says so.
  const nlohmann::json again = Document(box.Run(args));
  EXPECT_EQ(again["uploaded"], false);
  EXPECT_EQ(again["digest"], doc["digest"]);

  // Other content replaced: the digest it held is named, the warning goes
  // to standard error.
  std::vector<std::string> force = {"publish",   "--dir", MakeDescribedSource(box, "packed", "changed\n"),
                                    "--version", "1.0.0", "--force",
                                    "--format",  "json"};
  ProcessResult replaced = box.Run(force);
  EXPECT_EQ(Document(replaced)["replaced"], doc["digest"]);
  EXPECT_EQ(replaced.err, "   \u26A0\uFE0F  Replaced version 1.0.0, which held other content (" +
                              doc["digest"].get<std::string>() + ")\n");

  ProcessResult dry = box.Run({"publish", "--dir", src, "--dry-run", "--format", "json"});
  EXPECT_EQ(dry.exit_code, 1);
  EXPECT_EQ(dry.out, "");
  EXPECT_EQ(LastLine(dry.err), "--format json cannot be used with --dry-run");
}

// Beside a report, no spinner is drawn, also on a terminal (which ends
// its lines in "\r\n": any other carriage return is a spinner's).
TEST(PublishReportTest, NoSpinnerBesideAReport) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h, TestNamespace());
  const std::string src = MakeSource(box.root(), "bulky", "1.0.0", {{"data.bin", RandomBytes(3 << 20, 37)}});
  ProcessOptions on_terminal;
  on_terminal.wrapper = StderrOnTerminal();
  auto spun = [](std::string err) {
    for (size_t at; (at = err.find("\r\n")) != std::string::npos;) err.erase(at, 1);
    return err.find('\r') != std::string::npos;
  };
  ProcessResult published =
      box.RunWith({"publish", "--dir", src, "--name", "bulky", "--format", "json"}, on_terminal);
  EXPECT_EQ(Document(published)["files"], 2);
  EXPECT_FALSE(spun(published.err)) << published.err;
  ProcessResult installed = box.RunWith({"install", "bulky", "--format", "json"}, on_terminal);
  EXPECT_EQ(Document(installed)[0]["status"], "installed");
  EXPECT_FALSE(spun(installed.err)) << installed.err;
  // The same on a terminal without --format json draws them.
  ProcessResult drawn = box.RunWith({"install", "bulky", "--force"}, on_terminal);
  EXPECT_TRUE(spun(drawn.err)) << drawn.err;
}

// ---- install ----

// One object per skill of the command line, in its order, installed or
// failed; the versions that exist still go to standard error.
TEST(InstallReportTest, EachSkillWhatWasInstalled) {
  RegistryHarness& h = TeamRegistry();
  const std::string ns = TestNamespace();
  VexSandbox box(h, ns);
  for (const std::string name : {"alpha", "beta", "gamma"}) {
    Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
  }
  Publish(box, MakeSource(box.root(), "beta", "1.1.0"), "beta", "1.1.0");
  const std::string at = h.host() + "/" + ns + "/";
  ProcessResult r = box.Run({"install", "alpha", at + "beta:1.0.0", at + "gamma:9.9.9", "--format", "json"});
  const nlohmann::json doc = Document(r, 1);
  ASSERT_EQ(doc.size(), 3u) << r.out;
  for (int i : {0, 1}) {
    const std::string name = i == 0 ? "alpha" : "beta";
    const nlohmann::json entry = EntryOf(box, name);
    EXPECT_EQ(doc[i]["name"], name);
    EXPECT_EQ(doc[i]["version"], "1.0.0");
    EXPECT_EQ(doc[i]["digest"], entry["digest"]);
    EXPECT_EQ(doc[i]["digest"], DigestOf(ManifestOf(h, ns + "/" + name + ":1.0.0")));
    EXPECT_EQ(doc[i]["install_dir"], "skills/" + name);
    EXPECT_EQ(doc[i]["registry"], h.host());
    EXPECT_EQ(doc[i]["namespace"], ns);
    EXPECT_EQ(doc[i]["pinned"], false);
    EXPECT_EQ(doc[i]["status"], "installed");
    EXPECT_FALSE(doc[i].contains("error"));
  }
  EXPECT_EQ(doc[2]["name"], "gamma");
  EXPECT_EQ(doc[2]["version"], "9.9.9");
  EXPECT_EQ(doc[2]["status"], "failed");
  EXPECT_TRUE(doc[2]["error"].get<std::string>().ends_with(at + "gamma:9.9.9: not found")) << doc[2];
  EXPECT_NE(r.err.find("\n      versions that exist: 1.0.0\n"), std::string::npos) << r.err;
  EXPECT_EQ(LastLine(r.err), "failed to install 1 skill(s)");

  // One name alone: the same array, of one.
  const std::string digest = DigestOf(ManifestOf(h, ns + "/beta:1.1.0"));
  const nlohmann::json pinned =
      Document(box.Run({"install", at + "beta:1.1.0@" + digest, "--dir", "vendor", "--format", "json"}));
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0]["version"], "1.1.0");
  EXPECT_EQ(pinned[0]["digest"], digest);
  EXPECT_EQ(pinned[0]["install_dir"], "vendor/beta");
  EXPECT_EQ(pinned[0]["pinned"], true);
}

// ---- restore ----

TEST(RestoreReportTest, EachSkillWhatHappened) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h, TestNamespace());
  for (const std::string name : {"kept", "gone", "edited", "dropped"}) {
    Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
    Install(box, {name});
  }
  std::filesystem::remove_all(box.Path("skills/gone"));
  WriteTestFile(box.Path("skills/edited/SKILL.md"), "edited by hand\n");
  nlohmann::json lock = LockOf(box);
  lock["skills"].erase(3);  // a teammate removed "dropped"
  WriteLock(box, lock);
  box.env()["REGISTRY_PASSWORD"] = std::nullopt;
  ProcessResult r = box.Run({"restore", "-p", h.password(), "--format", "json"});
  const nlohmann::json doc = Document(r, 1);
  ASSERT_EQ(doc.size(), 4u) << r.out;
  const std::string statuses[] = {"in_place", "restored", "failed", "removed"};
  const std::string names[] = {"kept", "gone", "edited", "dropped"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(doc[i]["name"], names[i]);
    EXPECT_EQ(doc[i]["version"], "1.0.0");
    EXPECT_EQ(doc[i]["install_dir"], "skills/" + names[i]);
    EXPECT_EQ(doc[i]["status"], statuses[i]) << doc[i];
    if (i < 3) {
      EXPECT_EQ(doc[i]["digest"], EntryOf(box, names[i])["digest"]);
    }
  }
  EXPECT_EQ(doc[2]["error"],
            "'skills/edited' was changed since edited@1.0.0 was installed there (modified: "
            "SKILL.md). Use --force to replace it");
  EXPECT_FALSE(doc[0].contains("error"));
  EXPECT_EQ(LastLine(r.err), "failed to restore 1 skill(s)");
  EXPECT_FALSE(std::filesystem::exists(box.Path("skills/dropped")));

  // Nothing recorded: an empty array.
  VexSandbox empty(h, TestNamespace());
  ProcessResult none = empty.Run({"restore", "--format", "json"});
  EXPECT_EQ(Document(none), nlohmann::json::array());
}

// ---- update ----

TEST(UpdateReportTest, CheckAndUpdateInJson) {
  RegistryHarness& h = TeamRegistry();
  const std::string ns = TestNamespace();
  VexSandbox box(h, ns);
  for (const std::string name : {"major", "minor", "pinned", "current"}) {
    Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
  }
  for (const std::string name : {"major", "minor", "current"}) Install(box, {name});
  const std::string pin =
      h.host() + "/" + ns + "/pinned:1.0.0@" + DigestOf(ManifestOf(h, ns + "/pinned:1.0.0"));
  Install(box, {pin});
  Publish(box, MakeSource(box.root(), "major", "2.0.0"), "major", "2.0.0");
  Publish(box, MakeSource(box.root(), "minor", "1.1.0"), "minor", "1.1.0");
  Publish(box, MakeSource(box.root(), "pinned", "1.2.0"), "pinned", "1.2.0");

  struct Want {
    std::string name, highest, status;
    bool major, pinned;
  };
  auto check = [&](const nlohmann::json& doc, const std::vector<Want>& want) {
    ASSERT_EQ(doc.size(), want.size()) << doc;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(doc[i]["name"], want[i].name);
      EXPECT_EQ(doc[i]["install_dir"], "skills/" + want[i].name);
      EXPECT_EQ(doc[i]["installed_version"], "1.0.0");
      EXPECT_EQ(doc[i]["highest_version"], want[i].highest) << want[i].name;
      EXPECT_EQ(doc[i]["major"], want[i].major) << want[i].name;
      EXPECT_EQ(doc[i]["pinned"], want[i].pinned) << want[i].name;
      EXPECT_EQ(doc[i]["status"], want[i].status) << want[i].name;
    }
  };
  for (const std::string mode : {"--check-only", "--dry-run"}) {
    ProcessResult r = box.Run({"update", "--all", mode, "--format", "json"});
    EXPECT_EQ(r.err, "");
    check(Document(r), {{"major", "2.0.0", "available", true, false},
                        {"minor", "1.1.0", "available", false, false},
                        {"current", "1.0.0", "up_to_date", false, false},
                        {"pinned", "", "pinned", false, true}});
  }
  ProcessResult updated = box.Run({"update", "--all", "--format", "json"});
  check(Document(updated), {{"major", "2.0.0", "updated", true, false},
                            {"minor", "1.1.0", "updated", false, false},
                            {"current", "1.0.0", "up_to_date", false, false},
                            {"pinned", "", "pinned", false, true}});
  EXPECT_EQ(EntryOf(box, "major")["version"], "2.0.0");
  EXPECT_EQ(EntryOf(box, "minor")["version"], "1.1.0");
}

// --exit-code: 2 when updates are available, 0 when there are none, 1 when
// a check failed, whatever else it found; without it the check ends with
// 0 either way, as it always did.
TEST(UpdateReportTest, ExitCodeTellsWhetherUpdatesAreAvailable) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h, TestNamespace());
  Publish(box, MakeSource(box.root(), "behind", "1.0.0"), "behind", "1.0.0");
  Install(box, {"behind"});
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::vector<std::string> args{"update", "--all"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      ProcessResult r = box.Run(args);
      EXPECT_EQ(r.exit_code, c.status) << base::Join(c.args, " ") << "\n" << r.err;
      if (c.status == 2) {
        EXPECT_EQ(r.err, "") << base::Join(c.args, " ");
      }
    }
  };
  run({{{"--check-only"}, 0}, {{"--check-only", "--exit-code"}, 0}, {{"--dry-run", "--exit-code"}, 0}});
  Publish(box, MakeSource(box.root(), "behind", "1.1.0"), "behind", "1.1.0");
  run({{{"--check-only"}, 0},
       {{"--dry-run"}, 0},
       {{"--check-only", "--exit-code"}, 2},
       {{"--dry-run", "--exit-code"}, 2},
       {{"--check-only", "--exit-code", "--format", "json"}, 2},
       {{"--check-only", "--exit-code", "-q"}, 2}});
  ProcessResult text = box.Run({"update", "--all", "--check-only", "--exit-code"});
  EXPECT_EQ(
      text.out,
      "  Checking for updates...\n   ✓ ✓ behind: 1.0.0 → 1.1.0 (available)\n  1 update(s) available.\n");

  // A check that fails wins over the news.
  nlohmann::json lock = LockOf(box);
  nlohmann::json stray = lock["skills"][0];
  stray["name"] = "not-published";
  stray["install_dir"] = "skills/not-published";
  lock["skills"].push_back(stray);
  WriteLock(box, lock);
  run({{{"--check-only", "--exit-code"}, 1}, {{"--check-only"}, 1}});

  ProcessResult refused = box.Run({"update", "--all", "--exit-code"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(LastLine(refused.err), "--exit-code needs --check-only or --dry-run");
}

}  // namespace
}  // namespace vex::testing
