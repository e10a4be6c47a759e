// The project stays what skill-lock.json says through a team's everyday use,
// through the built binary against the real registry (behind the fault
// proxy): update replaces the files of the installed version and keeps the
// user's own, never a changed one; restore after a pull replaces what this
// tool installed and takes away what the lock no longer records, never an
// edit or a directory it did not make; pins hold; install takes several
// names; wrong credentials are said once; usage is shown only for a wrong
// command line.
#include <signal.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/team_support.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kRecord[] = ".vex-skill-installed.json";

// The paths of a verify report's one entry, or its status when it failed.
std::string VerifyOf(const VexSandbox& box, const std::string& name) {
  ProcessResult r = box.Run({"verify", name, "--format", "json"});
  const nlohmann::json report = nlohmann::json::parse(r.out, nullptr, false);
  if (!report.is_array() || report.size() != 1) return "no report: " + r.out + r.err;
  const nlohmann::json& e = report[0];
  if (e["status"] == "failed") return "failed: " + e["error"].get<std::string>();
  std::string out = e["status"].get<std::string>();
  for (const char* kind : {"modified", "missing", "added", "mode", "links"}) {
    for (const auto& p : e[kind]) out += std::string(" ") + kind + ":" + p.get<std::string>();
  }
  return out;
}

// ---- update against the installed version ----

// Each row: a skill at 1.0.0 installed, something done to its tree, 1.1.0
// published, then update. The installed version's files follow the new
// version (replaced, or gone with it); the user's own files stay; a file
// of the installed version the user changed, or an installed version that
// cannot be had to compare with, leaves the skill exactly as it is.
TEST(UpdateAgainstInstalledTest, Table) {
  RegistryHarness& h = TeamRegistry();
  struct Row {
    std::string what;
    std::vector<SourceFile> v1, v2;  // besides SKILL.md
    std::function<void(const std::string& dir)> edit;
    bool force = false;
    bool installed_gone = false;    // the installed version's manifest deleted from the registry
    std::vector<std::string> tree;  // after a successful update; empty: unchanged
    std::string line;               // a line the update prints (on stdout when it succeeds)
    std::string verified;           // verify of the skill afterwards
  } rows[] = {
      {"an unchanged file the new version dropped",
       {{"LICENSE.txt", "license\n"}, {"scripts/run.sh", "#!/bin/sh\necho 1\n", 0755}},
       {{"scripts/run.sh", "#!/bin/sh\necho 2\n", 0755}},
       nullptr,
       false,
       false,
       {"SKILL.md", "scripts/", "scripts/run.sh"},
       "   ✓ ✓ Updated skill-lock.json",
       "matches"},
      {"files the user added",
       {{"docs/a.md", "a\n"}},
       {{"docs/a.md", "a2\n"}, {"docs/b.md", "b\n"}},
       [](const std::string& dir) {
         WriteTestFile(dir + "/notes.txt", "mine\n");
         WriteTestFile(dir + "/docs/mine.md", "mine\n");
         WriteTestFile(dir + "/extra/x.md", "x\n");
         WriteTestFile(dir + "/extra/y.md", "y\n");
       },
       false,
       false,
       {"SKILL.md", "docs/", "docs/a.md", "docs/b.md", "docs/mine.md", "extra/", "extra/x.md", "extra/y.md",
        "notes.txt"},
       "   ✓ ✓ Kept 4 file(s) you added in skills/<name> (verify lists them as added)",
       "differs added:docs/mine.md added:extra/ added:notes.txt"},
      {"a file the user edited",
       {{"a.md", "a\n"}, {"b.md", "b\n"}},
       {{"a.md", "a2\n"}},
       [](const std::string& dir) { WriteTestFile(dir + "/a.md", "my a\n"); },
       false,
       false,
       {},
       "   ✗ ✗ Failed to update <name>: 'skills/<name>' has changes to files of <name>@1.0.0 (modified: "
       "a.md), "
       "left as they are. Use --force to replace them: the whole directory then becomes <name>@1.1.0",
       "differs modified:a.md"},
      {"a file the user deleted",
       {{"a.md", "a\n"}},
       {{"a.md", "a2\n"}},
       [](const std::string& dir) { fs::remove(dir + "/a.md"); },
       false,
       false,
       {},
       "   ✗ ✗ Failed to update <name>: 'skills/<name>' has changes to files of <name>@1.0.0 (missing: "
       "a.md), "
       "left as they are. Use --force to replace them: the whole directory then becomes <name>@1.1.0",
       "differs missing:a.md"},
      {"a file of the user's where the new version has one",
       {{"a.md", "a\n"}},
       {{"a.md", "a\n"}, {"b.md", "b\n"}},
       [](const std::string& dir) { WriteTestFile(dir + "/b.md", "my b\n"); },
       false,
       false,
       {},
       "   ✗ ✗ Failed to update <name>: 'skills/<name>' holds files of yours where <name>@1.1.0 has its own "
       "(b.md), left as they are. Use --force to replace them: the whole directory then becomes <name>@1.1.0",
       "differs added:b.md"},
      {"an edited and an added file, with --force",
       {{"a.md", "a\n"}},
       {{"a.md", "a2\n"}},
       [](const std::string& dir) {
         WriteTestFile(dir + "/a.md", "my a\n");
         WriteTestFile(dir + "/notes.txt", "mine\n");
       },
       true,
       false,
       {"SKILL.md", "a.md"},
       "   ✓ ✓ Updated skill-lock.json",
       "matches"},
      {"an installed version gone from the registry",
       {{"a.md", "a\n"}},
       {{"a.md", "a2\n"}},
       nullptr,
       false,
       true,
       {},
       "   ✗ ✗ Failed to update <name>: 'skills/<name>' cannot be compared with <name>@1.0.0, which it was "
       "installed from: ",
       ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "upd-inst-" + std::to_string(n++);
    auto with_name = [&](std::string text) {
      for (size_t at; (at = text.find("<name>")) != std::string::npos;) text.replace(at, 6, name);
      return text;
    };
    VexSandbox box(h);
    Publish(box, MakeSource(box.root(), name, "1.0.0", row.v1), name, "1.0.0");
    Install(box, {name});
    const std::string installed_digest = EntryOf(box, name)["digest"];
    const std::string dir = box.Path("skills/" + name);
    if (row.edit) row.edit(dir);
    Publish(box, MakeSource(box.root(), name, "1.1.0", row.v2), name, "1.1.0");
    if (row.installed_gone) {
      ProcessResult del = h.Skopeo({"delete", h.DockerRef("skills/" + name + "@" + installed_digest)});
      ASSERT_EQ(del.exit_code, 0) << del.err;
    }
    const std::vector<std::string> before = Snapshot(dir);
    const std::string lock = box.Lock();

    std::vector<std::string> args{"update", name};
    if (row.force) args.push_back("--force");
    ProcessResult r = box.Run(args);
    if (row.tree.empty()) {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_TRUE(Contains(r.err, with_name(row.line))) << r.err;
      EXPECT_EQ(LastLine(r.err), "failed to update 1 skill(s)");
      if (row.installed_gone) {
        EXPECT_TRUE(
            Contains(r.err, with_name(". Use --force to replace the whole directory with <name>@1.1.0\n")))
            << r.err;
      }
      EXPECT_EQ(Snapshot(dir), before);
      EXPECT_EQ(box.Lock(), lock);
    } else {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(Contains(r.out, with_name(row.line) + "\n")) << r.out;
      EXPECT_EQ(TreeOf(dir), row.tree);
      EXPECT_EQ(EntryOf(box, name)["version"], "1.1.0");
    }
    if (!row.verified.empty()) {
      EXPECT_EQ(VerifyOf(box, name), row.verified);
    }
    EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
  }
}

// ---- restore after a teammate's update and removal ----

// The owner installs four skills and the teammate restores them beside a
// skill they keep by hand; the owner then updates one, removes one and
// re-pins none, and the teammate, who edited a third, pulls the lock file.
TEST(TeammatePullTest, MovedRemovedEditedAndHandMade) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox owner(h), mate(h);
  for (const char* name : {"pull-moved", "pull-removed", "pull-edited", "pull-kept"}) {
    Publish(owner, MakeSource(owner.root(), name, "1.0.0", {{"LICENSE.txt", "old\n"}}), name, "1.0.0");
    Install(owner, {name});
  }
  CopyLock(owner, mate);
  ProcessResult first = mate.Run({"restore", "-q"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  WriteTestFile(mate.Path("skills/by-hand/SKILL.md"), "---\nname: by-hand\ndescription: mine\n---\n");
  WriteTestFile(mate.Path("skills/pull-edited/notes.md"), "my notes\n");
  const std::vector<std::string> by_hand = Snapshot(mate.Path("skills/by-hand"));
  const std::vector<std::string> edited = Snapshot(mate.Path("skills/pull-edited"));

  // The owner's week: a new version without LICENSE.txt, a skill removed.
  Publish(owner, MakeSource(owner.root(), "pull-moved", "1.1.0", {{"NOTICE.md", "new\n"}}), "pull-moved",
          "1.1.0");
  ASSERT_EQ(owner.Run({"update", "pull-moved", "-q"}).exit_code, 0);
  ASSERT_EQ(owner.Run({"remove", "pull-removed", "-q"}).exit_code, 0);
  CopyLock(owner, mate);  // the teammate's git pull
  const std::string lock = mate.Lock();

  // verify before restoring: what moved and what was edited differ; what
  // is not recorded is named on a line of its own and fails nothing.
  ProcessResult before = mate.Run({"verify"});
  EXPECT_EQ(before.exit_code, 1);
  EXPECT_TRUE(Contains(before.out,
                       "  Skill directories not in skill-lock.json: skills/by-hand, skills/pull-removed\n"))
      << before.out;

  ProcessResult r = mate.Run({"restore"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out,
            "  Restoring 3 skill(s) from skill-lock.json...\n"
            "   ✓ pull-moved@1.1.0 restored into skills/pull-moved, replacing pull-moved@1.0.0\n"
            "   ✓ pull-kept@1.0.0 already in place at skills/pull-kept\n"
            "   ✓ pull-removed@1.0.0 removed from skills/pull-removed: no longer in skill-lock.json\n"
            "  Restored 1 skill(s), 1 already in place, 1 failed.\n");
  EXPECT_TRUE(
      r.err.starts_with("   ✗ pull-edited: 'skills/pull-edited' was changed since pull-edited@1.0.0 was "
                        "installed there (added: notes.md). Use --force to replace it\n"))
      << r.err;
  EXPECT_FALSE(Contains(r.err, "Usage:")) << r.err;
  EXPECT_EQ(Snapshot(mate.Path("skills/pull-moved")), Snapshot(owner.Path("skills/pull-moved")));
  EXPECT_FALSE(fs::exists(mate.Path("skills/pull-removed")));
  EXPECT_EQ(Snapshot(mate.Path("skills/pull-edited")), edited);
  EXPECT_EQ(Snapshot(mate.Path("skills/by-hand")), by_hand);
  EXPECT_EQ(mate.Lock(), lock);
  EXPECT_EQ(Leftovers(mate.cwd()), std::vector<std::string>{});

  // Only the edited skill is left to decide; with --force it goes as well.
  ProcessResult forced = mate.Run({"restore", "pull-edited", "--force", "-q"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  ProcessResult after = mate.Run({"verify"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out,
            "   ✓ pull-moved: matches\n"
            "   ✓ pull-edited: matches\n"
            "   ✓ pull-kept: matches\n"
            "  Skill directories not in skill-lock.json: skills/by-hand\n"
            "  3 skill(s) checked, 3 match, 0 differ or failed.\n");
  EXPECT_EQ(Snapshot(mate.Path("skills/by-hand")), by_hand);
}

// A removed skill the teammate edited stays, named; one this tool did not
// install is never touched, and neither is a directory a planted record
// claims: the record can only make restore keep more.
TEST(TeammatePullTest, RemovalNeverTakesAnEditOrWhatTheToolDidNotMake) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox owner(h), mate(h);
  for (const char* name : {"keep-edited", "keep-stays"}) {
    Publish(owner, MakeSource(owner.root(), name, "1.0.0", {{"doc.md", "doc\n"}}), name, "1.0.0");
    Install(owner, {name});
  }
  CopyLock(owner, mate);
  ASSERT_EQ(mate.Run({"restore", "-q"}).exit_code, 0);
  WriteTestFile(mate.Path("skills/keep-edited/doc.md"), "my doc\n");
  // A record from the clone claims the teammate's own skill for a published
  // one of that name.
  Publish(owner, MakeSource(owner.root(), "planted", "1.0.0"), "planted", "1.0.0");
  WriteTestFile(mate.Path("skills/planted/SKILL.md"), "---\nname: planted\ndescription: mine\n---\n");
  nlohmann::json record = nlohmann::json::parse(ReadOr(mate.Path(kRecord)));
  nlohmann::json planted = record["installed"][1];
  planted["name"] = "planted";
  planted["install_dir"] = "skills/planted";
  planted["digest"] = DigestOf(h.Skopeo({"inspect", "--raw", h.DockerRef("skills/planted:1.0.0")}).out);
  record["installed"].push_back(planted);
  WriteTestFile(mate.Path(kRecord), record.dump(2));
  const std::vector<std::string> mine = Snapshot(mate.Path("skills/planted"));
  const std::vector<std::string> edited = Snapshot(mate.Path("skills/keep-edited"));

  ASSERT_EQ(owner.Run({"remove", "keep-edited", "-q"}).exit_code, 0);
  CopyLock(owner, mate);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"restore"}, {"restore", "--force"}}) {
    SCOPED_TRACE(args.back());
    ProcessResult r = mate.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(
        r.out,
        "   ⚠️  keep-edited: skills/keep-edited is no longer in skill-lock.json, but was changed "
        "since keep-edited@1.0.0 was installed (modified: doc.md); left as it is\n"))
        << r.out;
    EXPECT_TRUE(
        Contains(r.out,
                 "   ⚠️  planted: skills/planted is no longer in skill-lock.json, but was changed "
                 "since planted@1.0.0 was installed (modified: SKILL.md); left as it is\n"))
        << r.out;
    EXPECT_EQ(Snapshot(mate.Path("skills/keep-edited")), edited);
    EXPECT_EQ(Snapshot(mate.Path("skills/planted")), mine);
  }
  // Named skills are restored without looking at what the lock no longer records.
  ProcessResult named = mate.Run({"restore", "keep-stays"});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_FALSE(Contains(named.out, "no longer")) << named.out;
}

// A directory whose content moved without this tool (no record of it, as
// after an install by an older release) is not replaced: restore cannot
// know it holds nothing of the user's.
TEST(TeammatePullTest, WithoutARecordAMovedSkillIsLeftAsItIs) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox owner(h), mate(h);
  const std::string name = "norecord-moved";
  Publish(owner, MakeSource(owner.root(), name, "1.0.0"), name, "1.0.0");
  Install(owner, {name});
  CopyLock(owner, mate);
  ASSERT_EQ(mate.Run({"restore", "-q"}).exit_code, 0);
  fs::remove(mate.Path(kRecord));
  Publish(owner, MakeSource(owner.root(), name, "1.1.0", {{"new.md", "new\n"}}), name, "1.1.0");
  ASSERT_EQ(owner.Run({"update", name, "-q"}).exit_code, 0);
  CopyLock(owner, mate);
  const std::vector<std::string> before = Snapshot(mate.Path("skills"));
  ProcessResult r = mate.Run({"restore"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Lines(r.err)[0],
            "   ✗ " + name + ": 'skills/" + name +
                "' differs from the locked content (modified: SKILL.md; missing: new.md). Use "
                "--force to replace it");
  EXPECT_EQ(Snapshot(mate.Path("skills")), before);
}

// What this tool installed there can no longer be had to compare with (the
// publisher deleted that version): the directory is kept, as one with
// changes would be, and the line says why.
TEST(TeammatePullTest, InstalledVersionGoneFromTheRegistryIsKept) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox owner(h), mate(h);
  const std::string name = "gone-moved";
  Publish(owner, MakeSource(owner.root(), name, "1.0.0"), name, "1.0.0");
  Install(owner, {name});
  CopyLock(owner, mate);
  ASSERT_EQ(mate.Run({"restore", "-q"}).exit_code, 0);
  const std::string old_digest = EntryOf(owner, name)["digest"];
  Publish(owner, MakeSource(owner.root(), name, "1.1.0"), name, "1.1.0");
  ASSERT_EQ(owner.Run({"update", name, "-q"}).exit_code, 0);
  ProcessResult del = h.Skopeo({"delete", h.DockerRef("skills/" + name + "@" + old_digest)});
  ASSERT_EQ(del.exit_code, 0) << del.err;
  CopyLock(owner, mate);
  const std::vector<std::string> before = Snapshot(mate.Path("skills"));
  ProcessResult r = mate.Run({"restore"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string line = Lines(r.err)[0];
  EXPECT_TRUE(line.starts_with("   ✗ " + name + ": 'skills/" + name +
                               "' differs from the locked content (modified: SKILL.md), and " + name +
                               "@1.0.0, which was installed there, could not be compared with it: "))
      << line;
  EXPECT_TRUE(line.ends_with(". Use --force to replace it")) << line;
  EXPECT_EQ(Snapshot(mate.Path("skills")), before);
  ASSERT_EQ(mate.Run({"restore", "--force", "-q"}).exit_code, 0);
  EXPECT_EQ(Snapshot(mate.Path("skills")), Snapshot(owner.Path("skills")));
}

// At most ten paths are named, then how many more.
TEST(TeammatePullTest, EditedFilesAreNamedTenAtMost) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  const std::string name = "many-edits";
  Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
  Install(box, {name});
  for (int i = 0; i < 13; ++i) WriteTestFile(box.Path("skills/" + name + "/n" + std::to_string(i + 10)), "x");
  ProcessResult r = box.Run({"restore"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Lines(r.err)[0], "   ✗ " + name + ": 'skills/" + name + "' was changed since " + name +
                                 "@1.0.0 was installed there (added: n10, n11, n12, n13, n14, n15, n16, n17, "
                                 "n18, n19 and 3 more). Use --force to replace it");
}

// A removal by restore killed at any point is finished by the next run:
// the directory goes, the record forgets it, the lock file is untouched.
TEST(TeammatePullTest, KilledRemovalIsFinishedByTheNextRun) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox owner(h), mate(h);
  for (const char* name : {"kill-rm", "kill-stay"}) {
    Publish(owner, MakeSource(owner.root(), name, "1.0.0"), name, "1.0.0");
    Install(owner, {name});
  }
  const std::string both = owner.Lock();
  ASSERT_EQ(owner.Run({"remove", "kill-rm", "-q"}).exit_code, 0);
  const std::string pulled = owner.Lock();
  for (const char* point : {"after-take-away", "after-record"}) {
    SCOPED_TRACE(point);
    // The teammate had both, then pulls the lock file without kill-rm.
    fs::remove_all(mate.Path("skills"));
    fs::remove(mate.Path(kRecord));
    WriteTestFile(mate.Path("skill-lock.json"), both);
    ASSERT_EQ(mate.Run({"restore", "-q"}).exit_code, 0);
    WriteTestFile(mate.Path("skill-lock.json"), pulled);
    const std::string lock = mate.Lock();

    ProcessOptions killed;
    killed.env["VEX_FAULT_POINT"] = point;
    ProcessResult r = mate.RunWith({"restore"}, killed);
    EXPECT_EQ(r.signal, SIGKILL) << r.out << r.err;
    EXPECT_FALSE(fs::exists(mate.Path("skills/kill-rm")));

    ProcessResult listed = mate.Run({"list", "--format", "json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_FALSE(Contains(ReadOr(mate.Path(kRecord)), "kill-rm")) << ReadOr(mate.Path(kRecord));
    EXPECT_EQ(TreeOf(mate.Path("skills")), (std::vector<std::string>{"kill-stay/", "kill-stay/SKILL.md"}));
    EXPECT_EQ(mate.Lock(), lock);
    EXPECT_EQ(Leftovers(mate.cwd()), std::vector<std::string>{});
    ProcessResult again = mate.Run({"restore"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_FALSE(Contains(again.out, "kill-rm")) << again.out;
  }
}

// ---- pins ----

TEST(PinTest, APinnedSkillHoldsThroughUpdateAll) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  const std::string name = "pin-holds", free = "pin-free";
  for (const std::string& n : {name, free}) Publish(box, MakeSource(box.root(), n, "1.4.0"), n, "1.4.0");
  ProcessResult raw = h.Skopeo({"inspect", "--raw", h.DockerRef("skills/" + name + ":1.4.0")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  const std::string pin = DigestOf(raw.out);
  Install(box, {h.host() + "/skills/" + name + ":1.4.0@" + pin, free});
  EXPECT_EQ(EntryOf(box, name)["pinned"], true);
  EXPECT_FALSE(EntryOf(box, free).contains("pinned"));
  for (const std::string& n : {name, free}) {
    Publish(box, MakeSource(box.root(), n, "1.5.0", {{"new.md", "new\n"}}), n, "1.5.0");
  }
  const std::vector<std::string> pinned_tree = Snapshot(box.Path("skills/" + name));

  h.ResetProxy();
  ProcessResult r = box.Run({"update", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(
      Contains(r.out, "   ✓ ✓ " + name + ": pinned to 1.4.0 (" + pin.substr(0, 14) +
                          "...), left as it is; to move it, install another pinned reference: vex-skill "
                          "install " +
                          h.host() + "/skills/" + name + ":<version>@sha256:<digest> --force\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "   ✓ ✓ " + free + ": 1.4.0 → 1.5.0 (available)\n")) << r.out;
  EXPECT_TRUE(ProxyTargets(h, "/v2/skills/" + name + "/").empty());  // a pin asks nothing
  EXPECT_EQ(Snapshot(box.Path("skills/" + name)), pinned_tree);
  EXPECT_EQ(EntryOf(box, name)["version"], "1.4.0");
  EXPECT_EQ(EntryOf(box, name)["digest"], pin);
  EXPECT_EQ(EntryOf(box, name)["pinned"], true);  // kept through the update of the other entry
  EXPECT_EQ(EntryOf(box, free)["version"], "1.5.0");

  // list shows it in JSON and YAML; the table keeps its columns.
  ProcessResult json = box.Run({"list", "--format", "json"});
  const nlohmann::json listed = nlohmann::json::parse(json.out);
  EXPECT_EQ(listed[0]["pinned"], true);
  EXPECT_FALSE(listed[1].contains("pinned"));
  ProcessResult yaml = box.Run({"list", "--format", "yaml"});
  EXPECT_TRUE(Contains(yaml.out, "  installdir: skills/" + name + "\n  pinned: true\n- name: " + free + "\n"))
      << yaml.out;
  ProcessResult table = box.Run({"list"});
  EXPECT_TRUE(table.out.starts_with("NAME       VERSION  REGISTRY")) << table.out;
  EXPECT_FALSE(Contains(table.out, "PINNED")) << table.out;

  // restore and verify take it as any entry.
  VexSandbox mate(h);
  CopyLock(box, mate);
  ProcessResult restored = mate.Run({"restore", "-q"});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(Snapshot(mate.Path("skills/" + name)), pinned_tree);
  EXPECT_EQ(mate.Run({"verify", "-q"}).exit_code, 0);

  // Another pinned reference moves it; a plain install unpins it.
  ProcessResult newer = h.Skopeo({"inspect", "--raw", h.DockerRef("skills/" + name + ":1.5.0")});
  Install(box, {h.host() + "/skills/" + name + ":1.5.0@" + DigestOf(newer.out), "--force"});
  EXPECT_EQ(EntryOf(box, name)["version"], "1.5.0");
  EXPECT_EQ(EntryOf(box, name)["pinned"], true);
  Install(box, {name, "--force"});
  EXPECT_FALSE(EntryOf(box, name).contains("pinned"));
}

// ---- install of several names ----

TEST(InstallSeveralTest, EachInTurnAndAFailureFailsTheRun) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  for (const char* name : {"several-a", "several-b"}) {
    Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
    Publish(box, MakeSource(box.root(), name, "2.0.0"), name, "2.0.0");
  }
  // One version for several names is refused before anything is asked.
  h.ResetProxy();
  ProcessResult version = box.Run({"install", "several-a", "several-b", "-v", "1.0.0"});
  EXPECT_EQ(version.exit_code, 1);
  EXPECT_EQ(LastLine(version.err),
            "--version takes one skill name; give each of several skills its version in a reference "
            "(<registry>/<namespace>/<skill-name>:<version>)");
  EXPECT_EQ(h.ProxyLog().size(), 0u);
  EXPECT_EQ(TreeOf(box.cwd()), std::vector<std::string>{});

  ProcessResult r =
      box.Run({"install", "several-a", "several-never-published", h.host() + "/skills/several-b:1.0.0"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "   ✓ Successfully installed several-a@2.0.0 (")) << r.out;
  EXPECT_TRUE(Contains(r.out, "   ✓ Successfully installed several-b@1.0.0 (")) << r.out;
  EXPECT_TRUE(Contains(r.err, "   ✗ Failed to install several-never-published: failed to list tags: "))
      << r.err;
  EXPECT_FALSE(Contains(r.err, "Install failed")) << r.err;
  EXPECT_EQ(LastLine(r.err), "failed to install 1 skill(s)");
  EXPECT_EQ(TreeOf(box.Path("skills")), (std::vector<std::string>{"several-a/", "several-a/SKILL.md",
                                                                  "several-b/", "several-b/SKILL.md"}));
  const nlohmann::json lock = LockOf(box);
  ASSERT_EQ(lock["skills"].size(), 2u);
  EXPECT_EQ(lock["skills"][0]["name"], "several-a");
  EXPECT_EQ(lock["skills"][1]["version"], "1.0.0");

  // Each with the same flags: --force for all of them.
  ProcessResult again = box.Run({"install", "several-a", "several-b", "-q"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(LastLine(again.err), "failed to install 2 skill(s)");
  ProcessResult forced = box.Run({"install", "several-a", "several-b", "--force", "-q"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(EntryOf(box, "several-b")["version"], "2.0.0");
}

// ---- wrong credentials, said once ----

TEST(RefusedCredentialsTest, OneErrorForManySkills) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "refused-" + std::to_string(i);
    Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
    Install(box, {name});
  }
  Publish(box, MakeSource(box.root(), "refused-0", "1.1.0"), "refused-0", "1.1.0");
  VexSandbox mate(h);
  CopyLock(box, mate);
  const std::string wrong = "not-" + h.password();
  const std::string refused =
      "registry \"" + h.host() + "\" refused the credentials of user \"" + h.username() + "\", given by ";
  struct Case {
    VexSandbox* where;
    std::vector<std::string> args;
    std::string given;  // where the credentials came from, as the error says
    std::string input;
  } cases[] = {
      {&mate, {"restore"}, "REGISTRY_USERNAME and REGISTRY_PASSWORD", ""},
      {&box, {"verify"}, "REGISTRY_USERNAME and REGISTRY_PASSWORD", ""},
      {&box, {"update", "--all"}, "REGISTRY_USERNAME and REGISTRY_PASSWORD", ""},
      {&mate, {"restore", "-u", h.username(), "-p", wrong}, "--username and --password", ""},
      {&box, {"verify", "--password-stdin"}, "REGISTRY_USERNAME and --password-stdin", wrong + "\n"},
      {&box,
       {"update", "--all", "--check-only", "--password-stdin"},
       "REGISTRY_USERNAME and --password-stdin",
       wrong + "\n"},
      {&box, {"install", "refused-1", "refused-2", "refused-3", "--force"},
       "REGISTRY_USERNAME and REGISTRY_PASSWORD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.given);
    const std::vector<std::string> before = Snapshot(c.where->cwd());
    c.where->env()["REGISTRY_PASSWORD"] = wrong;
    ProcessResult r = c.where->RunWith(c.args, ProcessOptions{.stdin_data = c.input});
    c.where->env()["REGISTRY_PASSWORD"] = h.password();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(
        LastLine(r.err).starts_with(refused + c.given + ": GET \"https://" + h.host() + "/v2/skills/"))
        << r.err;
    EXPECT_TRUE(Contains(LastLine(r.err), "response status code 401")) << r.err;
    EXPECT_FALSE(Contains(r.err, "✗")) << r.err;    // no line per skill
    EXPECT_FALSE(Contains(r.err, wrong)) << r.err;  // never the password
    EXPECT_FALSE(Contains(r.out, "✓ refused-")) << r.out;
    // update and install keep their layout
    EXPECT_EQ(Contains(r.err, "Usage:"), c.args[0] == "update" || c.args[0] == "install") << r.err;
    EXPECT_EQ(Snapshot(c.where->cwd()), before);
  }
}

// The token service refuses the password in a Bearer registry: the same
// one error.
TEST(RefusedCredentialsTest, RefusedByTheTokenService) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = RegistryOptions::Auth::kBearer});
  VexSandbox box(h), mate(h);
  for (const char* name : {"refused-bearer-a", "refused-bearer-b"}) {
    PushSkill(h, "skills", name, "1.0.0", box.root());
    Install(box, {name});
  }
  CopyLock(box, mate);
  mate.env()["REGISTRY_PASSWORD"] = "not-" + h.password();
  ProcessResult r = mate.Run({"restore"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(LastLine(r.err).starts_with("registry \"" + h.host() + "\" refused the credentials of user \"" +
                                          h.username() + "\", given by REGISTRY_USERNAME and REGISTRY_PASSWORD: "))
      << r.err;
  EXPECT_FALSE(Contains(r.err, "✗")) << r.err;
  EXPECT_FALSE(fs::exists(mate.Path("skills/refused-bearer-a")));
}

// ---- usage for usage errors only ----

TEST(UsageOnlyForUsageErrorsTest, TeamCommands) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  const std::string name = "usage-only";
  Publish(box, MakeSource(box.root(), name, "1.0.0"), name, "1.0.0");
  Install(box, {name});
  WriteTestFile(box.Path("skills/" + name + "/mine.md"), "mine\n");
  struct Case {
    std::vector<std::string> args;
    bool usage;
  } cases[] = {
      {{"verify"}, false},                      // a difference
      {{"restore"}, false},                     // a directory it will not replace
      {{"remove", "not-installed"}, false},     // nothing to remove
      {{"restore", "not-in-the-lock"}, false},  // nothing to restore
      {{"verify", "--format", "yaml"}, true},   // a flag value it does not take
      {{"restore", "--nope"}, true},            // an unknown flag
      {{"remove"}, true},                       // the wrong number of arguments
      {{"remove", "a", "b"}, true},
      {{"verify", "-p", "x", "--password-stdin"}, true},
      {{"install", "not-published-anywhere"}, true},  // the five commands keep their layout
      {{"update", "not-installed"}, true},
  };
  for (const Case& c : cases) {
    ProcessResult r = box.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(Contains(r.err, "\nUsage:\n  vex-skill " + c.args[0]), c.usage)
        << c.args[0] << " " << c.args.back() << "\n"
        << r.err;
    EXPECT_TRUE(Contains(r.err, "Error: ")) << r.err;
  }
}

}  // namespace
}  // namespace vex::testing
