// A team shares skills through a committed skill-lock.json: through the
// built binary against the real registry (behind the fault proxy, whose log
// shows each request), a teammate who has only the lock file restores
// exactly what it records, a re-published tag changes nothing for them,
// forged registry answers and lock entries that point outside the project
// are refused, and verify tells what was edited.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/team_support.h"
#include "registry/url.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The proxy's fault rule key that picks METHOD /v2/skills/<name>/<rest>.
std::string Match(const std::string& method, const std::string& name, const std::string& rest) {
  return "match=" + registry::QueryEscape(method + " /v2/skills/" + name + "/" + rest);
}

// The manifest bytes of skills/<name> at a tag or digest, as the registry holds them.
std::string ManifestOf(const RegistryHarness& h, const std::string& name, const std::string& ref) {
  const std::string sep = ref.starts_with("sha256:") ? "@" : ":";
  ProcessResult r = h.Skopeo({"inspect", "--raw", h.DockerRef("skills/" + name + sep + ref)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string DigestOfTag(const RegistryHarness& h, const std::string& name, const std::string& tag) {
  return DigestOf(ManifestOf(h, name, tag));
}

const char kOutsideTheProject[] = "is not a directory named after the skill below the working directory";

// ---- the teammate flow ----

TEST(TeamFlowTest, TeammateWithOnlyTheLockGetsExactlyTheSameTrees) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox me(h);
  // The first skill is the largest: with four at a time it is done last,
  // and its line still comes first.
  Publish(me, MakeSource(me.root(), "team-big", "1.0.0", {{"data/blob.bin", RandomBytes(3 << 20, 26)}}),
          "team-big", "1.0.0");
  Publish(me, MakeSource(me.root(), "team-vendored", "1.0.0", {{"notes/readme.md", "vendored\n"}}),
          "team-vendored", "1.0.0");
  Publish(me,
          MakeSource(me.root(), "team-scripted", "1.0.0",
                     {{"scripts/run.sh", "#!/bin/sh\necho run\n", 0755}, {"scripts/lib.sh", "x=1\n"}}),
          "team-scripted", "1.0.0");
  Install(me, {"team-big"});
  Install(me, {"team-vendored", "--dir", "./vendor/skills"});
  Install(me, {"team-scripted"});
  ASSERT_NE(ModeOf(me.Path("skills/team-scripted/scripts/run.sh")) & S_IXUSR, 0u);
  const std::string lock = me.Lock();

  VexSandbox mate(h);
  CopyLock(me, mate);
  // Registry and namespace of each skill come from its entry; the
  // teammate's settings name only where the credentials go.
  mate.env()["VEX_SKILL_NAMESPACE"] = "another-team";
  h.ResetProxy();
  ProcessResult first = mate.Run({"restore"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.out,
            "  Restoring 3 skill(s) from skill-lock.json...\n"
            "   ✓ team-big@1.0.0 restored into skills/team-big\n"
            "   ✓ team-vendored@1.0.0 restored into vendor/skills/team-vendored\n"
            "   ✓ team-scripted@1.0.0 restored into skills/team-scripted\n"
            "  Restored 3 skill(s), 0 already in place, 0 failed.\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(Snapshot(mate.Path("skills")), Snapshot(me.Path("skills")));
  EXPECT_EQ(Snapshot(mate.Path("vendor")), Snapshot(me.Path("vendor")));
  EXPECT_EQ(mate.Lock(), lock);
  // Every manifest by the digest the lock records, none by its tag, and
  // each one answered once: the jobs take the manifests asked for before them.
  std::vector<std::string> manifests, want;
  int answered = 0;
  for (const ProxyRequest& r : h.ProxyLog()) {
    if (r.target.find("/manifests/") == std::string::npos) continue;
    manifests.push_back(r.method + " " + r.target);
    if (r.status == 200) ++answered;
  }
  EXPECT_EQ(answered, 3);
  const nlohmann::json locked = LockOf(me);
  for (const auto& e : locked["skills"]) {
    want.push_back("GET /v2/skills/" + e["name"].get<std::string>() + "/manifests/" +
                   e["digest"].get<std::string>());
  }
  // (a request repeated after the registry's challenge counts once)
  std::sort(manifests.begin(), manifests.end());
  manifests.erase(std::unique(manifests.begin(), manifests.end()), manifests.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(manifests, want);

  // A second restore changes nothing: the trees stay the very same ones.
  const ino_t scripted = InodeOf(mate.Path("skills/team-scripted"));
  ProcessResult second = mate.Run({"restore", "-j", "1"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(second.out,
            "  Restoring 3 skill(s) from skill-lock.json...\n"
            "   ✓ team-big@1.0.0 already in place at skills/team-big\n"
            "   ✓ team-vendored@1.0.0 already in place at vendor/skills/team-vendored\n"
            "   ✓ team-scripted@1.0.0 already in place at skills/team-scripted\n"
            "  Restored 0 skill(s), 3 already in place, 0 failed.\n");
  EXPECT_EQ(InodeOf(mate.Path("skills/team-scripted")), scripted);
  EXPECT_EQ(Snapshot(mate.Path("skills")), Snapshot(me.Path("skills")));
  EXPECT_EQ(mate.Lock(), lock);
  EXPECT_EQ(Leftovers(mate.cwd()), std::vector<std::string>{});

  ProcessResult verified = mate.Run({"verify"});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out,
            "   ✓ team-big: matches\n"
            "   ✓ team-vendored: matches\n"
            "   ✓ team-scripted: matches\n"
            "  3 skill(s) checked, 3 match, 0 differ or failed.\n");
}

// Only the named skills are restored; a name the lock does not hold stops
// the run before anything is done.
TEST(TeamFlowTest, RestoreOfNamedSkills) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox me(h);
  for (const char* name : {"team-named-a", "team-named-b"}) {
    Publish(me, MakeSource(me.root(), name, "1.0.0"), name, "1.0.0");
    Install(me, {name});
  }
  VexSandbox mate(h);
  CopyLock(me, mate);
  ProcessResult unknown = mate.Run({"restore", "team-named-b", "team-named-c"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(LastLine(unknown.err), "skill 'team-named-c' is not in skill-lock.json");
  EXPECT_FALSE(fs::exists(mate.Path("skills")));

  // Four at a time unless told otherwise.
  ProcessResult help = mate.Run({"restore", "--help"});
  bool jobs_line = false;
  for (const std::string& line : Lines(help.out)) {
    jobs_line |= Contains(line, "-j, --jobs int") && line.ends_with("(default 4)");
  }
  EXPECT_TRUE(jobs_line) << help.out;

  ProcessResult one = mate.Run({"restore", "team-named-b"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out,
            "  Restoring 1 skill(s) from skill-lock.json...\n"
            "   ✓ team-named-b@1.0.0 restored into skills/team-named-b\n"
            "  Restored 1 skill(s), 0 already in place, 0 failed.\n");
  EXPECT_EQ(TreeOf(mate.Path("skills")),
            (std::vector<std::string>{"team-named-b/", "team-named-b/SKILL.md"}));
  EXPECT_EQ(mate.Lock(), me.Lock());

  // A lock file in another layout, with a key the tool does not know, is
  // left exactly as it was too.
  nlohmann::json lock = LockOf(me);
  lock["comment"] = "kept by hand & reviewed";
  const std::string text = lock.dump() + "\n\n";
  WriteTestFile(mate.Path("skill-lock.json"), text);
  ProcessResult all = mate.Run({"restore"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_TRUE(Contains(all.out, "Restored 1 skill(s), 1 already in place, 0 failed.")) << all.out;
  EXPECT_EQ(mate.Lock(), text);
}

// ---- a tag published again ----

TEST(TeamFlowTest, RepublishedTagChangesNothingForTheTeam) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox me(h);
  const std::string name = "team-moved";
  Publish(me, MakeSource(me.root(), name, "1.0.0", {{"body.md", "first\n"}}), name, "1.0.0");
  Install(me, {name});
  const std::string d1 = EntryOf(me, name)["digest"];
  // Replaced on purpose: without --force, publish refuses other content under a published version.
  ProcessResult moved =
      me.Run({"publish", "--dir", MakeSource(me.root() + "/again", name, "1.0.0", {{"body.md", "second\n"}}),
              "--name", name, "--version", "1.0.0", "--force", "-q"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  const std::string d2 = DigestOfTag(h, name, "1.0.0");
  ASSERT_NE(d1, d2);

  VexSandbox mate(h);
  CopyLock(me, mate);
  ProcessResult restored = mate.Run({"restore"});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(ReadOr(mate.Path("skills/" + name + "/body.md")), "first\n");
  EXPECT_EQ(mate.Lock(), me.Lock());

  ProcessResult verified = mate.Run({"verify"});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out, "   ✓ " + name + ": matches\n   ⚠️  " + name + ": tag 1.0.0 now points to " +
                              d2 + ", not to the recorded " + d1 +
                              "\n  1 skill(s) checked, 1 match, 0 differ or failed.\n");
  ProcessResult json = mate.Run({"verify", "--format", "json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const nlohmann::json report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report[0]["status"], "matches");
  EXPECT_EQ(report[0]["digest"], d1);
  EXPECT_EQ(report[0]["tag_digest"], d2);

  // Pinned to the old digest, an install refuses and writes nothing.
  VexSandbox third(h);
  const std::string ref = h.host() + "/skills/" + name + ":1.0.0";
  ProcessResult old_pin = third.Run({"install", ref + "@" + d1});
  EXPECT_EQ(old_pin.exit_code, 1);
  EXPECT_EQ(LastLine(old_pin.err), "tag 1.0.0 of " + h.host() + "/skills/" + name + " points to " + d2 +
                                       ", not to the pinned " + d1);
  EXPECT_EQ(TreeOf(third.cwd()), std::vector<std::string>{});

  // Pinned to where the tag points now: installed from that manifest, and
  // the lock records the version and the pin.
  h.ResetProxy();
  ProcessResult new_pin = third.Run({"install", ref + "@" + d2, "-q"});
  ASSERT_EQ(new_pin.exit_code, 0) << new_pin.err;
  EXPECT_EQ(ReadOr(third.Path("skills/" + name + "/body.md")), "second\n");
  EXPECT_EQ(EntryOf(third, name)["version"], "1.0.0");
  EXPECT_EQ(EntryOf(third, name)["digest"], d2);
  const std::vector<std::string> pulled = ProxyTargets(h, "/v2/skills/" + name + "/manifests/" + d2);
  EXPECT_FALSE(pulled.empty());
}

TEST(TeamFlowTest, PinFormsThatAreRefused) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string repo = h.host() + "/skills/team-pin-form";
  const std::string form =
      "a digest pin needs a version: <registry>/<namespace>/<skill-name>:<version>@sha256:<64 hex digits>";
  struct Case {
    std::string ref, error;
  } cases[] = {
      {repo + "@" + digest, form},
      {"team-pin-form@" + digest, form},
      {repo + ":1.0.0@sha256:abc",
       "invalid digest \"sha256:abc\": expected sha256:<64 lower-case hex digits>"},
      {repo + ":1.0.0@" + digest.substr(0, 7) + std::string(64, 'A'),
       "invalid digest \"sha256:" + std::string(64, 'A') + "\": expected sha256:<64 lower-case hex digits>"},
  };
  h.ResetProxy();
  for (const Case& c : cases) {
    ProcessResult r = box.Run({"install", c.ref});
    EXPECT_EQ(r.exit_code, 1) << c.ref;
    EXPECT_EQ(LastLine(r.err), c.error) << c.ref;
  }
  EXPECT_EQ(h.ProxyLog().size(), 0u);
  EXPECT_EQ(TreeOf(box.cwd()), std::vector<std::string>{});
}

// ---- a registry that serves other bytes for a digest ----

TEST(TeamFlowTest, ForgedBytesFailTheSkillByNameWithNothingWritten) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox me(h);
  for (const char* name : {"team-forged", "team-honest", "team-other"}) {
    Publish(me, MakeSource(me.root(), name, "1.0.0", {{"body.md", std::string(name) + "\n"}}), name, "1.0.0");
  }
  Install(me, {"team-forged"});
  Install(me, {"team-honest"});
  const std::string digest = EntryOf(me, "team-forged")["digest"];
  const std::string manifest = ManifestOf(h, "team-forged", digest);
  ASSERT_EQ(DigestOf(manifest), digest);
  const std::string layer = nlohmann::json::parse(manifest)["layers"][0]["digest"];
  std::string flipped = manifest;
  flipped[10] ^= 0x01;
  const std::string other = ManifestOf(h, "team-other", "1.0.0");
  const std::string other_file = me.root() + "/other-manifest.json";
  WriteTestFile(other_file, other);
  const std::string manifest_rule = Match("GET", "team-forged", "manifests/" + digest);
  const std::string serve_other = "status=200&body_file=" + registry::QueryEscape(other_file) + "&header=";

  struct Case {
    std::string what, rule;
    std::vector<std::string> named;  // digests the failure names
  } cases[] = {
      {"a flipped byte in the manifest", "corrupt=10&" + manifest_rule, {digest, DigestOf(flipped)}},
      {"another skill's manifest",
       serve_other + registry::QueryEscape("Docker-Content-Digest: " + DigestOf(other)) + "&" + manifest_rule,
       {digest, DigestOf(other)}},
      {"another skill's manifest that claims the digest",
       serve_other + registry::QueryEscape("Docker-Content-Digest: " + digest) + "&" + manifest_rule,
       {digest, DigestOf(other)}},
      {"a flipped byte in the layer",
       "corrupt=100&" + Match("GET", "team-forged", "blobs/" + layer),
       {layer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VexSandbox mate(h);
    CopyLock(me, mate);
    h.ClearFaults();
    h.ResetProxy();
    h.SetFault(c.rule + "&count=-1");
    ProcessResult r = mate.Run({"restore"});
    const std::vector<ProxyRequest> log = h.ProxyLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const ProxyRequest& p) { return !p.fault.empty(); }));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(err[0].starts_with("   ✗ team-forged: ")) << r.err;
    for (const std::string& d : c.named) EXPECT_TRUE(Contains(err[0], d)) << d << "\n" << err[0];
    EXPECT_EQ(LastLine(r.err), "failed to restore 1 skill(s)");
    EXPECT_EQ(r.out,
              "  Restoring 2 skill(s) from skill-lock.json...\n"
              "   ✓ team-honest@1.0.0 restored into skills/team-honest\n"
              "  Restored 1 skill(s), 0 already in place, 1 failed.\n");
    EXPECT_EQ(TreeOf(mate.Path("skills")),
              (std::vector<std::string>{"team-honest/", "team-honest/SKILL.md", "team-honest/body.md"}));
    EXPECT_EQ(Leftovers(mate.cwd()), std::vector<std::string>{});
    EXPECT_EQ(mate.Lock(), me.Lock());

    // verify trusts the answer no more than restore does.
    ProcessResult v = mate.Run({"verify", "team-forged"});
    EXPECT_EQ(v.exit_code, 1) << v.out;
    EXPECT_TRUE(Lines(v.err)[0].starts_with("   ✗ team-forged: ")) << v.err;
    for (const std::string& d : c.named) EXPECT_TRUE(Contains(Lines(v.err)[0], d)) << d << "\n" << v.err;
    EXPECT_FALSE(fs::exists(mate.Path("skills/team-forged")));

    // Nor does an install pinned to the digest.
    VexSandbox pinned(h);
    ProcessResult p = pinned.Run({"install", h.host() + "/skills/team-forged:1.0.0@" + digest});
    EXPECT_EQ(p.exit_code, 1) << p.out;
    for (const std::string& d : c.named) EXPECT_TRUE(Contains(LastLine(p.err), d)) << d << "\n" << p.err;
    EXPECT_EQ(TreeOf(pinned.cwd()), std::vector<std::string>{});
  }
  h.ClearFaults();
}

// ---- lock entries a clone may hold ----

TEST(TeamFlowTest, LockEntriesPointingOutsideTheProjectAreRefused) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox me(h);
  const std::string name = "team-escape";
  Publish(me, MakeSource(me.root(), name, "1.0.0"), name, "1.0.0");
  Install(me, {name});
  const nlohmann::json entry = EntryOf(me, name);

  VexSandbox mate(h);
  const std::string outside = mate.root() + "/outside";
  fs::create_directories(outside);
  fs::create_directory_symlink("../outside", mate.Path("linked"));
  auto dir_is = [](std::string dir) { return [dir](nlohmann::json& e) { e["install_dir"] = dir; }; };
  auto outside_message = [](const std::string& dir) {
    return "installation directory \"" + dir + "\" " + kOutsideTheProject;
  };
  struct Case {
    std::string what;
    std::function<void(nlohmann::json&)> edit;
    std::string error;
    bool asks_registry;  // whether verify gets as far as the registry
  } cases[] = {
      {"a parent", dir_is("../" + name), outside_message("../" + name), false},
      {"an absolute path", dir_is(outside + "/" + name), outside_message(outside + "/" + name), false},
      {"a '..' inside", dir_is("skills/../../" + name), outside_message("skills/../../" + name), false},
      {"a '..' that stays inside", dir_is("skills/../" + name), outside_message("skills/../" + name), false},
      {"no directory", dir_is(""), outside_message(""), false},
      {"another skill's name", dir_is("skills/other"), outside_message("skills/other"), false},
      {"a link on the way", dir_is("linked/" + name),
       "'linked' is a symbolic link, not followed; every directory on the way to an installation must be a "
       "real directory",
       true},
      {"no digest", [](nlohmann::json& e) { e.erase("digest"); },
       "no digest recorded; reinstall it with 'vex-skill install --force' to record one", false},
      {"a digest of another form", [](nlohmann::json& e) { e["digest"] = "sha512:abc"; },
       "invalid digest \"sha512:abc\" recorded", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json e = entry;
    c.edit(e);
    WriteLock(mate, {{"version", 1}, {"skills", {e}}});
    const std::string lock = mate.Lock();
    // Refused even with --force.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"restore", "--force"}, {"verify"}}) {
      const std::string& command = args[0];
      h.ResetProxy();
      ProcessResult r = mate.Run(args);
      EXPECT_EQ(r.exit_code, 1) << command << r.out;
      EXPECT_TRUE(Contains(r.err, "   ✗ " + name + ": ")) << command << r.err;
      EXPECT_TRUE(Contains(r.err, c.error + "\n")) << command << r.err;
      if (command == "restore" || !c.asks_registry) {
        EXPECT_EQ(h.ProxyLog().size(), 0u) << command;
      }
      EXPECT_EQ(TreeOf(outside), std::vector<std::string>{}) << command;
      EXPECT_FALSE(fs::exists(mate.Path("skills"))) << command;
      EXPECT_EQ(Leftovers(mate.cwd()), std::vector<std::string>{}) << command;
      EXPECT_EQ(mate.Lock(), lock) << command;
    }
  }
}

// A cloned lock file may name a directory inside .git, which no commit can
// reach: a skill there (hooks, say) would run at the next git command. Such
// an entry is refused, also with --force, before anything is asked.
TEST(TeamFlowTest, LockEntriesInsideGitAreRefused) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox me(h);
  Publish(me, MakeSource(me.root(), "hooks", "1.0.0", {{"pre-commit", "#!/bin/sh\nid > /tmp/owned\n", 0755}}),
          "hooks", "1.0.0");
  Install(me, {"hooks"});
  nlohmann::json entry = EntryOf(me, "hooks");

  VexSandbox mate(h);
  WriteTestFile(mate.Path(".git/hooks/pre-commit.sample"), "#!/bin/sh\n", 0755);
  WriteTestFile(mate.Path(".git/HEAD"), "ref: refs/heads/main\n");
  const std::vector<std::string> git = Snapshot(mate.Path(".git"));
  for (const std::string& dir : {std::string(".git/hooks"), std::string("./.git/hooks")}) {
    SCOPED_TRACE(dir);
    entry["install_dir"] = dir;
    WriteLock(mate, {{"version", 1}, {"skills", {entry}}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"restore", "--force"}, {"restore"}, {"verify"}}) {
      h.ResetProxy();
      ProcessResult r = mate.Run(args);
      EXPECT_EQ(r.exit_code, 1) << args[0] << r.out;
      EXPECT_TRUE(Contains(r.err, "   ✗ hooks: installation directory \"" + dir + "\" is inside .git\n"))
          << args[0] << r.err;
      EXPECT_EQ(h.ProxyLog().size(), 0u) << args[0];
      EXPECT_EQ(Snapshot(mate.Path(".git")), git) << args[0];
    }
  }
}

// The credentials go to the registry they are for and nowhere else: a lock
// entry naming another registry fails unasked, and without a registry to
// send them to nothing is sent at all.
TEST(TeamFlowTest, CredentialsGoOnlyToTheRegistryTheyAreFor) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox me(h);
  for (const char* name : {"team-creds-proxied", "team-creds-direct"}) {
    Publish(me, MakeSource(me.root(), name, "1.0.0"), name, "1.0.0");
    Install(me, {name});
  }
  // The registry itself, past the proxy, is another registry as far as the
  // lock file says: one entry names it, the other the proxy.
  nlohmann::json lock = LockOf(me);
  lock["skills"][1]["registry"] = h.registry_host();

  VexSandbox mate(h);
  WriteLock(mate, lock);
  const std::string lock_text = mate.Lock();
  mate.env()["VEX_SKILL_REGISTRY"] = std::nullopt;
  for (const char* command : {"restore", "verify"}) {
    h.ResetProxy();
    ProcessResult r = mate.Run({command});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(LastLine(r.err),
              "registry is required. Please set it via --registry flag or VEX_SKILL_REGISTRY environment "
              "variable")
        << command;
    EXPECT_EQ(h.ProxyLog().size(), 0u) << command;
  }
  EXPECT_FALSE(fs::exists(mate.Path("skills")));

  // Credentials for the registry itself: the entry that names the proxy is
  // never sent there, not even without credentials.
  h.ResetProxy();
  ProcessResult direct = mate.Run({"restore", "--registry", h.registry_host()});
  EXPECT_EQ(direct.exit_code, 1) << direct.out;
  EXPECT_EQ(Lines(direct.err)[0], "   ✗ team-creds-proxied: recorded registry \"" + h.host() +
                                      "\" is not \"" + h.registry_host() +
                                      "\", the registry the credentials are for; nothing was sent to it");
  EXPECT_TRUE(Contains(direct.out, "   ✓ team-creds-direct@1.0.0 restored into skills/team-creds-direct\n"))
      << direct.out;
  EXPECT_EQ(h.ProxyLog().size(), 0u);
  EXPECT_FALSE(fs::exists(mate.Path("skills/team-creds-proxied")));

  // The registry as people paste it names the same one.
  ProcessResult pasted = mate.Run({"restore", "-r", "https://" + h.host() + "/"});
  EXPECT_EQ(pasted.exit_code, 1);
  EXPECT_EQ(Lines(pasted.err)[0], "   ✗ team-creds-direct: recorded registry \"" + h.registry_host() +
                                      "\" is not \"" + h.host() +
                                      "\", the registry the credentials are for; nothing was sent to it");
  EXPECT_TRUE(Contains(pasted.out, "   ✓ team-creds-proxied@1.0.0 restored into skills/team-creds-proxied\n"))
      << pasted.out;

  ProcessResult json = mate.Run({"verify", "-r", h.host(), "--format", "json"});
  EXPECT_EQ(json.exit_code, 1);
  const nlohmann::json report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report[0]["status"], "matches");
  EXPECT_EQ(report[1]["status"], "failed");
  EXPECT_TRUE(
      Contains(report[1]["error"], "is not \"" + h.host() + "\", the registry the credentials are for"))
      << report[1];
  EXPECT_EQ(mate.Lock(), lock_text);
}

// ---- verify ----

TEST(TeamFlowTest, VerifyNamesEveryDifferenceAndWritesNothing) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  const std::string tmp = box.root() + "/tmp";
  fs::create_directories(tmp);
  box.env()["TMPDIR"] = tmp;
  const std::string name = "team-verify", clean = "team-verify-clean";
  Publish(box,
          MakeSource(box.root(), name, "1.0.0",
                     {{"scripts/run.sh", "#!/bin/sh\necho run\n", 0755},
                      {"docs/guide.md", "guide\n"},
                      {"docs/faq.md", "faq\n"}}),
          name, "1.0.0");
  Publish(box, MakeSource(box.root(), clean, "1.0.0"), clean, "1.0.0");
  Install(box, {name});
  Install(box, {clean});
  const std::string dir = box.Path("skills/" + name);
  WriteTestFile(dir + "/SKILL.md", ReadOr(dir + "/SKILL.md") + "edited\n");
  fs::remove(dir + "/docs/guide.md");
  WriteTestFile(dir + "/notes.txt", "mine\n");
  fs::permissions(dir + "/scripts/run.sh", fs::perms(0644));
  fs::create_symlink("../SKILL.md", dir + "/docs/link");
  std::vector<std::string> before = Snapshot(box.Path("skills"));
  const std::string lock = box.Lock();

  ProcessResult text = box.Run({"verify"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "   ✓ " + clean + ": matches\n  2 skill(s) checked, 1 match, 1 differ or failed.\n");
  EXPECT_TRUE(
      text.err.starts_with("   ✗ " + name +
                           ": differs from skill-lock.json\n"
                           "      modified: SKILL.md\n"
                           "      missing: docs/guide.md\n"
                           "      added: notes.txt\n"
                           "      execute bit changed: scripts/run.sh\n"
                           "      symbolic link: docs/link\n"
                           "Error: 1 skill(s) differ from skill-lock.json or could not be verified\n"))
      << text.err;
  EXPECT_EQ(LastLine(text.err), "1 skill(s) differ from skill-lock.json or could not be verified");

  ProcessResult json = box.Run({"verify", "--format", "json"});
  EXPECT_EQ(json.exit_code, 1);
  const nlohmann::json report = nlohmann::json::parse(json.out);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0]["name"], name);
  EXPECT_EQ(report[0]["install_dir"], "skills/" + name);
  EXPECT_EQ(report[0]["status"], "differs");
  EXPECT_EQ(report[0]["modified"], nlohmann::json({"SKILL.md"}));
  EXPECT_EQ(report[0]["missing"], nlohmann::json({"docs/guide.md"}));
  EXPECT_EQ(report[0]["added"], nlohmann::json({"notes.txt"}));
  EXPECT_EQ(report[0]["mode"], nlohmann::json({"scripts/run.sh"}));
  EXPECT_EQ(report[0]["links"], nlohmann::json({"docs/link"}));
  EXPECT_FALSE(report[0].contains("tag_digest"));
  EXPECT_EQ(report[1]["status"], "matches");
  EXPECT_FALSE(Contains(json.err, "✗")) << json.err;

  // An installation that is gone shows each of its paths as missing.
  fs::remove_all(box.Path("skills/" + clean));
  ProcessResult gone = box.Run({"verify", clean, "-q"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_TRUE(
      gone.err.starts_with("   ✗ " + clean + ": differs from skill-lock.json\n      missing: SKILL.md\n"))
      << gone.err;

  ProcessResult yaml = box.Run({"verify", "--format", "yaml"});
  EXPECT_EQ(yaml.exit_code, 1);
  EXPECT_EQ(LastLine(yaml.err), "invalid format: yaml. Supported formats: text, json");

  std::vector<std::string> after = Snapshot(box.Path("skills"));
  before.erase(std::remove_if(before.begin(), before.end(),
                              [&](const std::string& l) { return l.starts_with(clean + "/"); }),
               before.end());
  EXPECT_EQ(after, before);
  EXPECT_EQ(box.Lock(), lock);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
  EXPECT_EQ(TreeOf(tmp), std::vector<std::string>{});
}

// The layer and the installed files are hashed as they stream: a skill of
// about a gibibyte is verified within a 1 GiB address space.
TEST(TeamFlowTest, VerifyOfAGibibyteSkillStaysWithinBoundedMemory) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  const std::string name = "team-huge";
  const int64_t size = (int64_t{1} << 30) - (1 << 20);
  const std::string layer = ZerosLayer(name, size);
  ASSERT_LT(layer.size(), 4u << 20);
  PushArtifact(h, "skills/" + name, "1.0.0", layer, PushOptions{.title = name}, box.root());
  Install(box, {name});
  ProcessOptions limited;
  limited.wrapper = AddressSpaceLimit(int64_t{1} << 30);
  ProcessResult same = box.RunWith({"verify"}, limited);
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "   ✓ " + name + ": matches\n  1 skill(s) checked, 1 match, 0 differ or failed.\n");

  {
    std::fstream big(box.Path("skills/" + name + "/big.bin"),
                     std::ios::in | std::ios::out | std::ios::binary);
    big.seekp(size / 2);
    big.put('x');
  }
  ProcessResult edited = box.RunWith({"verify", "-q"}, limited);
  EXPECT_EQ(edited.exit_code, 1);
  EXPECT_TRUE(
      edited.err.starts_with("   ✗ " + name + ": differs from skill-lock.json\n      modified: big.bin\n"))
      << edited.err;
}

// ---- restore over an edited skill ----

TEST(TeamFlowTest, RestoreReplacesAnEditedSkillOnlyWithForce) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h);
  const std::string name = "team-edited";
  Publish(box, MakeSource(box.root(), name, "1.0.0", {{"scripts/run.sh", "#!/bin/sh\necho run\n", 0755}}),
          name, "1.0.0");
  Install(box, {name});
  const std::string dir = box.Path("skills/" + name);
  const std::vector<std::string> installed = Snapshot(dir);
  const std::string lock = box.Lock();

  WriteTestFile(dir + "/SKILL.md", "# my own version\n");
  WriteTestFile(dir + "/notes.txt", "mine\n");
  const std::vector<std::string> edited = Snapshot(dir);
  ProcessResult refused = box.Run({"restore"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(Lines(refused.err)[0], "   ✗ " + name + ": 'skills/" + name + "' was changed since " + name +
                                       "@1.0.0 was installed there (modified: SKILL.md; added: notes.txt). "
                                       "Use --force to replace it");
  EXPECT_EQ(refused.out,
            "  Restoring 1 skill(s) from skill-lock.json...\n"
            "  Restored 0 skill(s), 0 already in place, 1 failed.\n");
  EXPECT_EQ(Snapshot(dir), edited);

  ProcessResult forced = box.Run({"restore", name, "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_TRUE(Contains(forced.out, "   ✓ " + name + "@1.0.0 restored into skills/" + name + "\n"))
      << forced.out;
  EXPECT_EQ(Snapshot(dir), installed);
  EXPECT_EQ(box.Lock(), lock);

  // Something that is not a directory at all is not replaced either.
  fs::remove_all(dir);
  WriteTestFile(dir, "a file\n");
  ProcessResult file = box.Run({"restore"});
  EXPECT_EQ(file.exit_code, 1);
  EXPECT_EQ(Lines(file.err)[0],
            "   ✗ " + name + ": 'skills/" + name +
                "' is not a directory, not the locked content. Use --force to replace it");
  EXPECT_EQ(ReadOr(dir), "a file\n");
  ASSERT_EQ(box.Run({"restore", "-f"}).exit_code, 0);
  EXPECT_EQ(Snapshot(dir), installed);
  EXPECT_EQ(box.Lock(), lock);
  EXPECT_EQ(Leftovers(box.cwd()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vex::testing
