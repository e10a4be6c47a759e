// The install command through the built binary against a real registry:
// version resolution, the lock file, refusals, --force, --dir, quiet mode,
// hostile layers and concurrent installs into one directory.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/install_support.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

RegistryHarness& Registry() { return RegistryHarness::Shared(); }

nlohmann::json LockJson(const VexSandbox& box) { return nlohmann::json::parse(box.Lock()); }

// The duration at the end of the success line varies; cut it off.
std::string WithoutDuration(const std::string& line) { return line.substr(0, line.rfind(" (")); }

TEST(InstallCommandTest, NoArgument) {
  VexSandbox box(Registry());
  ProcessResult r = box.Run({"install"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: requires at least 1 arg(s), only received 0\n")) << r.err;
  EXPECT_NE(r.err.find("Usage:\n  vex-skill install [flags] <skill-name> | "
                       "<registry>/<namespace>/<skill-name>:<version>"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(InstallCommandTest, LatestVersionIsResolvedInstalledAndRecorded) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "inst-latest", "1.2.0", box.root());
  std::string newest = PushSkill(h, "skills", "inst-latest", "1.10.0", box.root());
  PushSkill(h, "skills", "inst-latest", "1.9.0", box.root());

  ProcessResult r = box.Run({"install", "inst-latest"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "🔍 Resolving latest version for inst-latest");
  EXPECT_EQ(lines[1], "   ✓ Latest version: 1.10.0");
  EXPECT_EQ(lines[2], "📥 Pulling " + h.host() + "/skills/inst-latest:1.10.0");
  EXPECT_EQ(lines[3], "📂 Extracting to skills/inst-latest");
  EXPECT_EQ(WithoutDuration(lines[4]), "   ✓ Successfully installed inst-latest@1.10.0");

  EXPECT_EQ(TreeOf(box.Path("skills/inst-latest")),
            (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}));
  EXPECT_EQ(ReadOr(box.Path("skills/inst-latest/scripts/run.sh")), "#!/bin/sh\necho 1.10.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(box.Path("skills/inst-latest/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  nlohmann::json lock = LockJson(box);
  ASSERT_EQ(lock["skills"].size(), 1u);
  const auto& e = lock["skills"][0];
  EXPECT_EQ(e["name"], "inst-latest");
  EXPECT_EQ(e["version"], "1.10.0");
  EXPECT_EQ(e["registry"], h.host());
  EXPECT_EQ(e["namespace"], "skills");
  EXPECT_EQ(e["digest"], newest);  // the manifest digest skopeo pushed
  EXPECT_EQ(e["install_dir"], "skills/inst-latest");

  // skopeo agrees on the digest of the installed tag.
  ProcessResult raw = h.Skopeo({"inspect", "--raw", h.DockerRef("skills/inst-latest:1.10.0")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(DigestOf(raw.out), newest);
}

TEST(InstallCommandTest, ReferenceComponentsOverrideFlags) {
  RegistryHarness& h = Registry();
  VexSandbox box(h, "elsewhere");
  PushSkill(h, "refns", "inst-ref", "1.0.0", box.root());
  PushSkill(h, "refns", "inst-ref", "2.0.0", box.root());
  // The harness registry has a port, which the reference form cannot carry:
  // an empty registry component keeps the resolved registry.
  ProcessResult r =
      box.Run({"install", "/refns/inst-ref:1.0.0", "--namespace", "nope", "--version", "3.0.0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.out)[0], "📥 Pulling " + h.host() + "/refns/inst-ref:1.0.0");
  EXPECT_EQ(ReadOr(box.Path("skills/inst-ref/scripts/run.sh")), "#!/bin/sh\necho 1.0.0\n");
  nlohmann::json lock = LockJson(box);
  EXPECT_EQ(lock["skills"][0]["namespace"], "refns");
  EXPECT_EQ(lock["skills"][0]["version"], "1.0.0");
}

TEST(InstallCommandTest, OnlyLatestTagInstallsLatest) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "inst-only-latest", "latest", box.root());
  ProcessResult r = box.Run({"install", "inst-only-latest"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.out)[1], "   ✓ Latest version: latest");
  EXPECT_EQ(LockJson(box)["skills"][0]["version"], "latest");
}

TEST(InstallCommandTest, RepositoryWithoutTagsOrMissingRepository) {
  VexSandbox box(Registry());
  ProcessResult r = box.Run({"install", "inst-never-pushed"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: failed to list tags: failed to list tags: GET \"https://"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(box.Path("skills")));
  EXPECT_EQ(box.Lock(), "");
}

TEST(InstallCommandTest, MissingVersionFailsPullAndLeavesLockAlone) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "inst-missing", "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", "inst-missing", "--dir", "other"}).exit_code, 0);
  std::string lock_before = box.Lock();

  ProcessResult r = box.Run({"install", "inst-missing", "--version", "9.9.9"});
  EXPECT_EQ(r.exit_code, 1);
  std::string message =
      "failed to pull artifact: failed to perform \"FetchReference\" on source: " + h.host() +
      "/skills/inst-missing:9.9.9: not found";
  EXPECT_NE(r.err.find("   ✗ Install failed: " + message + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: " + message + "\n"), std::string::npos) << r.err;
  // No trace: the next install needs no --force.
  EXPECT_FALSE(fs::exists(box.Path("skills")));
  EXPECT_EQ(box.Lock(), lock_before);
}

TEST(InstallCommandTest, RefusalsAndForce) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "inst-force", "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", "inst-force", "--version", "1.0.0"}).exit_code, 0);

  // Recorded for this directory: refused before any request (wrong password).
  box.env()["REGISTRY_PASSWORD"] = "wrong";
  ProcessResult again = box.Run({"install", "inst-force"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(
      again.err.find("Error: skill 'inst-force' is already installed at 'skills/inst-force' (version 1.0.0). "
                     "Use --force to overwrite\n"),
      std::string::npos)
      << again.err;
  box.env()["REGISTRY_PASSWORD"] = h.password();

  // A second copy elsewhere gets a second entry.
  ASSERT_EQ(box.Run({"install", "inst-force", "--dir", "./more/"}).exit_code, 0);
  EXPECT_EQ(LockJson(box)["skills"].size(), 2u);
  EXPECT_EQ(LockJson(box)["skills"][1]["install_dir"], "more/inst-force");

  // --force replaces the entry in place and the directory's content.
  PushSkill(h, "skills", "inst-force", "1.1.0", box.root());
  WriteTestFile(box.Path("skills/inst-force/stale.txt"), "stale");
  ProcessResult forced = box.Run({"install", "inst-force", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_FALSE(fs::exists(box.Path("skills/inst-force/stale.txt")));
  nlohmann::json lock = LockJson(box);
  ASSERT_EQ(lock["skills"].size(), 2u);
  EXPECT_EQ(lock["skills"][0]["version"], "1.1.0");
  EXPECT_EQ(lock["skills"][0]["install_dir"], "skills/inst-force");
}

TEST(InstallCommandTest, ExistingDirectoryWithoutEntry) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "inst-exists", "1.0.0", box.root());
  WriteTestFile(box.Path("skills/inst-exists/mine.txt"), "user data");
  ProcessResult r = box.Run({"install", "inst-exists"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: installation directory 'skills/inst-exists' already exists. Use --force to "
                       "overwrite\n"),
            std::string::npos)
      << r.err;
  // The version was resolved first.
  EXPECT_EQ(Lines(r.out)[0], "🔍 Resolving latest version for inst-exists");
  EXPECT_EQ(ReadOr(box.Path("skills/inst-exists/mine.txt")), "user data");

  ProcessResult forced = box.Run({"install", "inst-exists", "-f"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(TreeOf(box.Path("skills/inst-exists")),
            (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}));
  EXPECT_EQ(LockJson(box)["skills"].size(), 1u);
}

TEST(InstallCommandTest, ForceRemovesASymlinkNotItsTarget) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "inst-link", "1.0.0", box.root());
  WriteTestFile(box.root() + "/precious/keep.txt", "keep");
  fs::create_directories(box.Path("skills"));
  fs::create_directory_symlink(box.root() + "/precious", box.Path("skills/inst-link"));
  ProcessResult r = box.Run({"install", "inst-link", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadOr(box.root() + "/precious/keep.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(box.Path("skills/inst-link")));
}

TEST(InstallCommandTest, SanitisedNameKeepsLocalName) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "inst-spaced", "1.0.0", box.root());
  ProcessResult r = box.Run({"install", "inst spaced"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.out)[0],
            "  Skill name \"inst spaced\" sanitized to \"inst-spaced\" for remote repository");
  EXPECT_TRUE(fs::exists(box.Path("skills/inst spaced/SKILL.md")));
  EXPECT_EQ(LockJson(box)["skills"][0]["name"], "inst spaced");
}

TEST(InstallCommandTest, NamesThatLeaveTheBaseAreRefused) {
  VexSandbox box(Registry());
  WriteTestFile(box.Path("keep.txt"), "keep");
  struct Case {
    std::string arg, error;
  } cases[] = {
      {"..", "Error: invalid skill name \"..\": name cannot contain only non-ASCII characters\n"},
      {"", "Error: invalid skill name \"\": name cannot be empty\n"},
      // An empty name component leaves the whole argument as the name.
      {"r/n/:1.0",
       "Error: invalid skill name \"r/n/:1.0\": the installation directory must be a single "
       "directory inside the base directory\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = box.Run({"install", c.arg, "--force", "--dir", "."});
    EXPECT_EQ(r.exit_code, 1) << c.arg;
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.arg << ": " << r.err;
  }
  EXPECT_EQ(ReadOr(box.Path("keep.txt")), "keep");
  EXPECT_EQ(TreeOf(box.cwd()), std::vector<std::string>{"keep.txt"});
}

TEST(InstallCommandTest, QuietPrintsOnlyErrors) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "inst-quiet", "1.0.0", box.root());
  ProcessResult ok = box.Run({"install", "inst-quiet", "-q"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(ok.err, "");
  ProcessResult bad = box.Run({"install", "inst-quiet", "-q", "--dir", "x", "-v", "0.0.1"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("   ✗ Install failed: failed to pull artifact: ")) << bad.err;
}

TEST(InstallCommandTest, LockFileLivesInWorkingDirectory) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushSkill(h, "skills", "inst-cwd", "1.0.0", box.root());
  std::string abs_dir = box.root() + "/abs-skills";
  ASSERT_EQ(box.Run({"install", "inst-cwd", "--dir", abs_dir}).exit_code, 0);
  EXPECT_TRUE(fs::exists(abs_dir + "/inst-cwd/SKILL.md"));
  EXPECT_EQ(LockJson(box)["skills"][0]["install_dir"], abs_dir + "/inst-cwd");
  EXPECT_FALSE(fs::exists(abs_dir + "/skill-lock.json"));
}

// ---- Hostile artifacts ----

struct HostileCase {
  std::string label;
  std::string layer;
  PushOptions opts;
  std::string error;  // the unpacker's message after "Install failed: "
};

TEST(InstallCommandTest, HostileLayersAreRefused) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  std::vector<HostileCase> cases = {
      {"dotdot",
       BuildLayer({{"ok.txt", 'f', "ok"}, {"../evil", 'f', "x"}}),
       {.title = "L"},
       "failed to extract layer: invalid tar entry path: ../evil"},
      {"absolute",
       BuildLayer({{"/etc/x", 'f', "x"}}),
       {.title = "L"},
       "failed to extract layer: invalid tar entry path: /etc/x"},
      {"climb",
       BuildLayer({{"a/../../x", 'f', "x"}}),
       {.title = "L"},
       "failed to extract layer: invalid tar entry path: a/../../x"},
      {"climb-from-root",
       BuildLayer({{"./", 'd'}, {"./../x", 'f', "x"}}),
       {.title = "L"},
       "failed to extract layer: invalid tar entry path: ./../x"},
      {"untitled",
       BuildLayer({{"SKILL.md", 'f', "x"}}),
       {.title = std::nullopt},
       "failed to extract layer: no tar file found in output directory"},
      {"not-tar",
       std::string(4096, 'z'),
       {.title = "L"},
       "failed to extract layer: no tar file found in output directory"},
      {"bad-checksum",
       [] {
         std::string layer = BuildLayer(SkillFiles("inst-hostile-bad-checksum", "1.0.0"));
         layer[layer.size() - 8] ^= 0x01;  // the gzip trailer's CRC-32
         return layer;
       }(),
       {.title = "L"},
       "failed to extract layer: failed to read tar header: gzip: invalid checksum"},
      {"title-escapes",
       BuildLayer({{"SKILL.md", 'f', "x"}}),
       {.title = "../escaped"},
       "failed to pull artifact: failed to perform \"Push\" on destination: failed to resolve path for "
       "writing: "
       "path traversal disallowed"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const HostileCase& c = cases[i];
    std::string name = "inst-hostile-" + c.label;
    PushArtifact(h, "skills/" + name, "1.0.0", c.layer, c.opts, box.root());
    ProcessResult r = box.Run({"install", name, "-v", "1.0.0"});
    EXPECT_EQ(r.exit_code, 1) << c.label;
    // The spinner, wiped, may come first on standard error.
    EXPECT_NE(r.err.find("   ✗ Install failed: " + c.error), std::string::npos) << c.label << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(box.Path("skills/evil")));
  EXPECT_FALSE(fs::exists(box.Path("evil")));
  EXPECT_FALSE(fs::exists(box.Path("x")));
  EXPECT_FALSE(fs::exists(box.Path("skills/escaped")));
  // Files extracted before the checksum failed are not left installed.
  EXPECT_FALSE(fs::exists(box.Path("skills/inst-hostile-bad-checksum")));
  EXPECT_EQ(box.Lock(), "");
}

TEST(InstallCommandTest, LinkAndDeviceEntriesCreateNothing) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  std::string layer = BuildLayer({{"SKILL.md", 'f', "---\nname: x\n---\n"},
                                  {"escape", 'l', "", "/tmp"},
                                  {"escape/planted", 'f', "p"},
                                  {"hard", 'h', "", "SKILL.md"},
                                  {"null", 'c'}});
  PushArtifact(h, "skills/inst-links", "1.0.0", layer, {.title = "inst-links"}, box.root());
  ProcessResult r = box.Run({"install", "inst-links"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(TreeOf(box.Path("skills/inst-links")),
            (std::vector<std::string>{"SKILL.md", "escape/", "escape/planted"}));
  EXPECT_FALSE(fs::exists("/tmp/planted"));
}

// A layer made the usual way, from inside the skill's directory with the
// system's tar: its names start with "./" and its first entry is "./", the
// root itself.
TEST(InstallCommandTest, LayerMadeFromInsideTheSkillDirectoryInstalls) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  const std::string skill = box.root() + "/inst-dot";
  for (const LayerEntry& e : SkillFiles("inst-dot", "1.0.0")) {
    if (e.type == 'f') WriteTestFile(skill + "/" + e.name, e.content);
  }
  const std::string layer_file = box.root() + "/layer.tgz";
  ProcessResult tar = RunProcess({"tar", "-C", skill, "-czf", layer_file, "."});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  ProcessResult listed = RunProcess({"tar", "-tzf", layer_file});
  EXPECT_TRUE(listed.out.starts_with("./\n")) << listed.out;
  PushArtifact(h, "skills/inst-dot", "1.0.0", ReadOr(layer_file), {.title = "inst-dot"}, box.root());

  ProcessResult r = box.Run({"install", "inst-dot"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(TreeOf(box.Path("skills/inst-dot")),
            (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}));
  EXPECT_EQ(ReadOr(box.Path("skills/inst-dot/scripts/run.sh")), "#!/bin/sh\necho 1.0.0\n");
}

TEST(InstallCommandTest, PlainTarLayerInstalls) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  PushArtifact(h, "skills/inst-plain", "1.0.0", BuildLayer(SkillFiles("inst-plain", "1.0.0"), false),
               {.title = "inst-plain"}, box.root());
  ProcessResult r = box.Run({"install", "inst-plain"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(TreeOf(box.Path("skills/inst-plain")),
            (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}));
}

// ---- Several runs at once ----

TEST(InstallCommandTest, ParallelInstallsKeepEveryLockEntry) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  constexpr int kSkills = 8;
  for (int i = 0; i < kSkills; ++i)
    PushSkill(h, "skills", "inst-par-" + std::to_string(i), "1.0.0", box.root());
  std::vector<ProcessResult> results(kSkills);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSkills; ++i) {
    threads.emplace_back([&, i] {
      results[i] = box.Run({"install", "inst-par-" + std::to_string(i), "-q"});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSkills; ++i) EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
  nlohmann::json lock = LockJson(box);
  std::vector<std::string> names;
  for (const auto& e : lock["skills"]) names.push_back(e["name"]);
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;
  for (int i = 0; i < kSkills; ++i) want.push_back("inst-par-" + std::to_string(i));
  EXPECT_EQ(names, want);
}

// ---- The whole road: publish with this tool, install elsewhere ----

TEST(InstallCommandTest, PublishedSkillInstallsAsIdenticalTree) {
  RegistryHarness& h = Registry();
  VexSandbox box(h);
  std::string source = SourceDir() + "/examples/hello-skill";
  ASSERT_TRUE(fs::exists(source + "/SKILL.md"));
  ProcessResult pub =
      box.Run({"publish", "--dir", source, "--name", "inst-roundtrip", "--version", "0.3.0", "-q"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  ProcessResult r = box.Run({"install", "inst-roundtrip"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string installed = box.Path("skills/inst-roundtrip");
  std::vector<std::string> tree = TreeOf(source);
  EXPECT_EQ(TreeOf(installed), tree);
  for (const std::string& rel : tree) {
    if (rel.ends_with("/")) continue;
    EXPECT_EQ(ReadOr(installed + "/" + rel), ReadOr(source + "/" + rel)) << rel;
  }
}

}  // namespace
}  // namespace vex::testing
