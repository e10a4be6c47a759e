#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "skill/mapping.h"
#include "support/process.h"
#include "support/registry_harness.h"
#include "ui/format.h"

namespace vex::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunVex;
using testing::WriteTestFile;

// ---------------------------------------------------------------------------
// The command through the built binary.

constexpr char kSkillMd[] =
    "---\nname: my-skill\ndescription: A test skill\nversion: 1.0.0\n---\n# My skill\n";

class PublishCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("publish-cmd-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(*dir));
    home_ = dir_->path() + "/home";
    work_ = dir_->path() + "/work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    WriteTestFile(work_ + "/my-skill/SKILL.md", kSkillMd);
  }

  // Runs vex-skill in work_ with no registry settings but the given ones.
  ProcessResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                    const std::string& cwd = "") {
    ProcessOptions opts;
    opts.cwd = cwd.empty() ? work_ : cwd;
    opts.env["HOME"] = home_;
    opts.env["TMPDIR"] = dir_->path();
    for (const char* name :
         {"VEX_SKILL_REGISTRY", "VEX_SKILL_NAMESPACE", "REGISTRY_USERNAME", "REGISTRY_PASSWORD",
          "VELMORA_CLOUD_VEX_SKILL_COMPAT_MODE", "VELMORA_CLOUD_VEX_SKILL_USER_AGENT"}) {
      opts.env[name] = std::nullopt;
    }
    if (harness_) {
      for (const auto& [k, v] : harness_->ClientEnv()) opts.env[k] = v;
    }
    for (const auto& [k, v] : env) opts.env[k] = v;
    opts.wrapper = wrapper_;
    return RunVex(args, opts);
  }

  static std::map<std::string, std::string> FullEnv() {
    return {{"VEX_SKILL_REGISTRY", "registry.example"},
            {"VEX_SKILL_NAMESPACE", "ns"},
            {"REGISTRY_USERNAME", "user"},
            {"REGISTRY_PASSWORD", "pass"}};
  }

  // The permission bits of a file as the dry run lists them ("0644").
  static std::string Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return buf;
  }

  // The command failed with exactly this error text as the last line.
  static void ExpectFailure(const ProcessResult& r, const std::string& message) {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: " + message + "\n"), std::string::npos) << r.err;
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), message) << r.err;
  }

  std::optional<base::TempDir> dir_;
  std::string home_, work_;
  testing::RegistryHarness* harness_ = nullptr;
  std::vector<std::string> wrapper_;  // runs each command (testing::StderrOnTerminal)
};

TEST_F(PublishCommandTest, RequiredSettingsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  auto without = [](const char* name) {
    auto env = FullEnv();
    env.erase(name);
    return env;
  };
  const Case cases[] = {
      {{"publish"}, FullEnv(), "required flag --dir not set"},
      {{"publish", "r/n/s:1"}, FullEnv(), "required flag --dir not set"},
      {{"publish", "--dir", "my-skill"},
       without("VEX_SKILL_REGISTRY"),
       "registry is required. Please set it via --registry flag or VEX_SKILL_REGISTRY environment variable"},
      {{"publish", "--dir", "my-skill"},
       without("VEX_SKILL_NAMESPACE"),
       "namespace is required. Please set it via --namespace flag or VEX_SKILL_NAMESPACE environment "
       "variable"},
      {{"publish", "--dir", "my-skill"},
       without("REGISTRY_USERNAME"),
       "username is required. Please set it via --username flag or REGISTRY_USERNAME environment variable"},
      {{"publish", "--dir", "my-skill", "--dry-run"},
       without("REGISTRY_PASSWORD"),
       "password is required. Please set it via --password flag or REGISTRY_PASSWORD environment variable"},
      {{"publish", "127.0.0.1:5000/ns/s:1:2", "--dir", "my-skill"},
       FullEnv(),
       "invalid version \"1:2\": version cannot contain '/' or ':'"},
      {{"publish", "--dir", "my-skill", "--name", "x", "r/n/a/b"},
       FullEnv(),
       "invalid skill-name \"a/b\": skill-name cannot contain '/'"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args, c.env);
    ExpectFailure(r, c.message);
    EXPECT_EQ(r.out.find("Validating"), std::string::npos) << r.out;
  }
}

// "." and ".." name the directory they resolve to.
TEST_F(PublishCommandTest, DotDirectoryTakesTheResolvedName) {
  fs::create_directories(work_ + "/my-skill/sub");
  for (const auto& [dir, cwd] : {std::pair<std::string, std::string>{".", work_ + "/my-skill"},
                                 {"./", work_ + "/my-skill"},
                                 {"..", work_ + "/my-skill/sub"},
                                 {"sub/..", work_ + "/my-skill"}}) {
    ProcessResult r = Run({"publish", "--dir", dir, "--version", "1.0.0", "--dry-run"}, FullEnv(), cwd);
    EXPECT_EQ(r.exit_code, 0) << dir << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("  Using directory name \"my-skill\" as artifact name\n"))
        << dir << ": " << r.out;
    EXPECT_NE(r.out.find("    - org.agent.skill.name: my-skill\n"), std::string::npos)
        << dir << ": " << r.out;
  }
}

TEST_F(PublishCommandTest, DryRunReport) {
  ProcessResult r = Run({"publish", "--dir", "./my-skill/", "--version", "1.0.0", "--dry-run"}, FullEnv());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string size = ui::FormatSize(static_cast<int64_t>(sizeof kSkillMd - 1));
  EXPECT_EQ(r.out,
            "  Using directory name \"my-skill\" as artifact name\n"
            "🔍 Validating skill structure...\n"
            "   ✓ SKILL.md exists and is valid\n"
            "   ✓ All referenced files exist (1 files, " +
                size +
                ")\n"
                "   ✓ No sensitive files detected (.env, credentials, etc.)\n"
                "   ✓ Manifest would be created with:\n"
                "    - Media Type: application/vnd.agent.skill.v1+json\n"
                "    - Layers: 1 (" +
                size +
                " compressed)\n"
                "    - org.agent.skill.name: my-skill\n"
                "    - org.agent.skill.version: 1.0.0\n"
                "📋 Files that would be packed:\n"
                "    " +
                Mode(work_ + "/my-skill/SKILL.md") + "  " + std::to_string(sizeof kSkillMd - 1) +
                "  SKILL.md\n"
                "  1 file(s), " +
                size +
                " in all\n"
                "  Would publish to registry.example/ns/my-skill:1.0.0\n"
                "✅ Dry run succeeded. Run without --dry-run to publish.\n");
}

TEST_F(PublishCommandTest, DryRunWithBadFrontmatterAndSecrets) {
  WriteTestFile(work_ + "/bad/SKILL.md", "---\nname: Bad Name!\n---\n");
  WriteTestFile(work_ + "/bad/.env", "X=1");
  ProcessResult r = Run({"publish", "--dir", "bad", "--name", "bad", "--dry-run"}, FullEnv());
  ExpectFailure(r, "validation failed");
  EXPECT_NE(r.out.find("   ✓ SKILL.md exists and is valid\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   ⚠️  Detected 1 sensitive file(s):\n      - .env\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("   ✗ Dry run failed. Fix errors above before publishing.\n"), std::string::npos);
}

TEST_F(PublishCommandTest, ValidationErrorsStopThePublish) {
  WriteTestFile(work_ + "/bad/SKILL.md", "---\nname: Bad Name!\n---\n");
  ProcessResult r = Run({"publish", "--dir", "bad", "--name", "bad"}, FullEnv());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: validation failed with "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error(s). Use --skip-validation to bypass"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("   ✗   "), std::string::npos) << r.err;  // each error as "  %s"
  EXPECT_EQ(r.out, "🔍 Validating skill structure...\n");
}

// ---------------------------------------------------------------------------
// Against the test registry.

class PublishRegistryTest : public PublishCommandTest {
 protected:
  void SetUp() override {
    harness_ = &testing::RegistryHarness::Shared();
    PublishCommandTest::SetUp();
  }
  std::vector<std::string> Flags(const std::string& ns = "pub") {
    return {"--registry", harness_->host(),     "--namespace", ns,
            "-u",         harness_->username(), "-p",          harness_->password()};
  }
  std::vector<std::string> Args(std::vector<std::string> args, const std::string& ns = "pub") {
    for (auto& f : Flags(ns)) args.push_back(f);
    return args;
  }
  bool TempLayerLeft() {
    for (const auto& e : fs::directory_iterator(dir_->path())) {
      if (e.path().filename().string().rfind("skill-layer-", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(PublishRegistryTest, PublishesArtifactThatSkopeoReads) {
  WriteTestFile(work_ + "/my-skill/scripts/run.sh", "#!/bin/sh\necho hi\n", 0755);
  WriteTestFile(work_ + "/my-skill/.git/HEAD", "ref: x\n");
  ProcessResult r = Run(Args({"publish", "--dir", "./my-skill", "--name", "my-skill", "--version", "1.0.0"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string ref = ui::FormatRef(harness_->host(), "pub", "my-skill", "1.0.0");
  const std::string head =
      "🔍 Validating skill structure...\n"
      "   ✓ Validation passed\n"
      "📦 Packaging skill from ./my-skill\n"
      "   ✓ Created tarball\n"
      "📤 Publishing to " +
      ref +
      "\n"
      "   ✓ Successfully published (";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_NE(r.out.find(")\n    Digest: sha256:"), std::string::npos) << r.out;
  EXPECT_FALSE(TempLayerLeft());

  auto raw = harness_->Skopeo({"inspect", "--raw", harness_->DockerRef("pub/my-skill:1.0.0")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  std::string bytes = raw.out;
  if (!bytes.empty() && bytes.back() == '\n' && bytes.find("}\n") == bytes.size() - 2) bytes.pop_back();
  EXPECT_NE(r.out.find(ui::FormatDigest(base::Sha256Digest(bytes))), std::string::npos) << r.out;
  auto manifest = base::json::Parse(bytes);
  ASSERT_TRUE(manifest.ok());
  const auto& m = *manifest;
  EXPECT_EQ(m["schemaVersion"], 2);
  EXPECT_EQ(m["artifactType"], "application/vnd.agent.skill.v1+json");
  EXPECT_EQ(m["config"]["data"], "e30=");
  EXPECT_EQ(m["layers"].size(), 1u);
  EXPECT_EQ(m["layers"][0]["mediaType"], "application/vnd.agent.skill.content.v1.tar+gzip");
  EXPECT_EQ(m["annotations"]["org.agent.skill.name"], "my-skill");
  EXPECT_EQ(m["annotations"]["org.agent.skill.version"], "1.0.0");
  EXPECT_EQ(m["annotations"]["org.agent.skill.description"], "A test skill");

  // Copy it out to an OCI layout and unpack the layer with tar.
  const std::string layout = dir_->path() + "/layout";
  auto copied = harness_->Skopeo(
      {"copy", "--quiet", harness_->DockerRef("pub/my-skill:1.0.0"), "oci:" + layout + ":1.0.0"});
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  std::string layer_digest = m["layers"][0]["digest"];
  const std::string blob = layout + "/blobs/sha256/" + layer_digest.substr(7);
  const std::string out = dir_->path() + "/untarred";
  fs::create_directories(out);
  auto listing = testing::RunProcess({"tar", "-tzf", blob});
  EXPECT_EQ(listing.out, "SKILL.md\nscripts\nscripts/run.sh\n");
  auto untar = testing::RunProcess({"tar", "-xzf", blob, "-C", out});
  ASSERT_EQ(untar.exit_code, 0) << untar.err;
  EXPECT_EQ(*base::ReadFile(out + "/SKILL.md"), kSkillMd);
  EXPECT_EQ(*base::ReadFile(out + "/scripts/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fs::status(out + "/scripts/run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(PublishRegistryTest, InstallGetsBackWhatWasPublished) {
  WriteTestFile(work_ + "/my-skill/docs/guide.md", "guide\n");
  WriteTestFile(work_ + "/my-skill/.git/config", "[core]\n");
  ProcessResult pub = Run(Args({"publish", "--dir", "my-skill", "--version", "3.1.0", "-q"}, "roundtrip"));
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  ProcessResult inst = Run(Args({"install", "my-skill", "--dir", "installed", "-q"}, "roundtrip"));
  ASSERT_EQ(inst.exit_code, 0) << inst.err;
  const std::string root = work_ + "/installed/my-skill";
  EXPECT_EQ(*base::ReadFile(root + "/SKILL.md"), kSkillMd);
  EXPECT_EQ(*base::ReadFile(root + "/docs/guide.md"), "guide\n");
  EXPECT_FALSE(fs::exists(root + "/.git"));
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(fs::relative(e.path(), root));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "docs", "docs/guide.md"}));
}

// Skills of the public format write compatibility and allowed-tools as one
// line of text: they validate, keep their annotations and come back whole.
TEST_F(PublishRegistryTest, OneLineListFieldsPublishAndInstall) {
  const std::string skill_md =
      "---\nname: text-lists\ndescription: Lists as text\nlicense: MIT\n"
      "compatibility: Requires Git, network access and Python 3.11+\n"
      "allowed-tools: Bash, Read, Write Edit\n---\n# Text lists\n";
  WriteTestFile(work_ + "/text-lists/SKILL.md", skill_md);
  WriteTestFile(work_ + "/text-lists/scripts/go.sh", "#!/bin/sh\n", 0755);
  ProcessResult check = Run({"validate", "-d", "text-lists", "--format", "json"});
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  auto report = base::json::Parse(check.out);
  ASSERT_TRUE(report.ok()) << check.out;
  EXPECT_EQ((*report)["Frontmatter"]["Compatibility"],
            base::json::Value::array({"Requires Git, network access and Python 3.11+"}));
  EXPECT_EQ((*report)["Frontmatter"]["AllowedTools"], base::json::Value::array({"Bash", "Read", "Write", "Edit"}));

  ProcessResult pub = Run(Args({"publish", "--dir", "text-lists", "--version", "1.0.0", "-q"}, "textlists"));
  ASSERT_EQ(pub.exit_code, 0) << pub.out << pub.err;
  auto raw = harness_->Skopeo({"inspect", "--raw", harness_->DockerRef("textlists/text-lists:1.0.0")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  auto manifest = base::json::Parse(raw.out);
  ASSERT_TRUE(manifest.ok());
  const auto& annotations = (*manifest)["annotations"];
  EXPECT_EQ(annotations["org.agent.skill.compatibility"], "[\"Requires Git, network access and Python 3.11+\"]");
  EXPECT_EQ(annotations["org.agent.skill.description"], "Lists as text");
  EXPECT_EQ(annotations["org.agent.skill.license"], "MIT");

  ProcessResult inst = Run(Args({"install", "text-lists", "-q"}, "textlists"));
  ASSERT_EQ(inst.exit_code, 0) << inst.out << inst.err;
  EXPECT_EQ(*base::ReadFile(work_ + "/skills/text-lists/SKILL.md"), skill_md);
  EXPECT_EQ(fs::status(work_ + "/skills/text-lists/scripts/go.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST_F(PublishRegistryTest, ReferenceOverridesFlagsAndNameIsSanitised) {
  const std::string name = "my.skill";
  auto repo_name = skill::ResolveRepoName(name);
  ASSERT_TRUE(repo_name.ok());
  ASSERT_NE(*repo_name, name);
  WriteTestFile(work_ + "/" + name + "/SKILL.md", kSkillMd);
  // The reference names no registry and no skill (empty components), so
  // --registry and the directory name stay.
  ProcessResult r =
      Run(Args({"publish", "/ref-ns/:2.0.0", "--dir", name + "/", "--version", "9.9.9"}, "flag-ns"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Using directory name \"" + name + "\" as artifact name\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Artifact name \"" + name + "\" sanitized to \"" + *repo_name +
                       "\" for remote repository\n"),
            std::string::npos)
      << r.out;
  auto raw = harness_->Skopeo({"inspect", "--raw", harness_->DockerRef("ref-ns/" + *repo_name + ":2.0.0")});
  EXPECT_EQ(raw.exit_code, 0) << raw.err;
}

TEST_F(PublishRegistryTest, QuietAndSkipValidation) {
  WriteTestFile(work_ + "/loose/SKILL.md", "no frontmatter at all\n");
  ProcessResult r =
      Run(Args({"publish", "--dir", "loose", "--version", "0.1.0", "--quiet", "--skip-validation"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto raw = harness_->Skopeo({"inspect", "--raw", harness_->DockerRef("pub/loose:0.1.0")});
  EXPECT_EQ(raw.exit_code, 0) << raw.err;
}

// The spinners are for people at a terminal: there the upload counter is
// drawn on standard error and wiped at the end; in a log (standard error a
// pipe) not one frame or carriage return is written. Standard output is the
// same either way.
TEST_F(PublishRegistryTest, SpinnerOnlyOnATerminal) {
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteTestFile(work_ + "/my-skill/data.bin", big);
  ProcessResult piped = Run(Args({"publish", "--dir", "my-skill", "--version", "1.0.0"}, "spin"));
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("Uploading"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err, "");

  // Another repository: in "spin" the version already holds this content,
  // and nothing would be uploaded.
  wrapper_ = testing::StderrOnTerminal();
  ProcessResult tty = Run(Args({"publish", "--dir", "my-skill", "--version", "1.0.0"}, "spin-tty"));
  ASSERT_EQ(tty.exit_code, 0) << tty.err;
  EXPECT_NE(tty.err.find("\r⠋    Uploading ("), std::string::npos) << tty.err;
  // Wiped at the end: the last thing written is spaces and a carriage return.
  ASSERT_FALSE(tty.err.empty());
  EXPECT_EQ(tty.err.back(), '\r') << tty.err;
  auto lines = [](std::string out) {
    out.erase(out.find("   ✓ Successfully published ("));
    if (size_t at = out.find("/spin-tty/"); at != std::string::npos) out.replace(at, 10, "/spin/");
    return out;
  };
  EXPECT_EQ(lines(tty.out), lines(piped.out));

  ProcessResult installed = Run(Args({"install", "my-skill", "--dir", "installed"}, "spin"));
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_NE(installed.err.find("\r⠋    Downloading ("), std::string::npos) << installed.err;
  wrapper_.clear();
  ProcessResult again = Run(Args({"install", "my-skill", "--dir", "installed", "--force"}, "spin"));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "");
}

TEST_F(PublishRegistryTest, FailedPushReportsAndCleansUp) {
  std::vector<std::string> args = {"publish",     "--dir", "my-skill", "--registry",         harness_->host(),
                                   "--namespace", "pub",   "-u",       harness_->username(), "-p",
                                   "wrong"};
  ProcessResult r = Run(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("   ✗ Publish failed: failed to push to registry: failed to perform "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Error: failed to push to registry: "), std::string::npos) << r.err;
  EXPECT_FALSE(TempLayerLeft());

  ProcessResult missing = Run(Args({"publish", "--dir", "nowhere"}));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Error: validation failed: "), std::string::npos) << missing.err;
  ProcessResult skipped = Run(Args({"publish", "--dir", "nowhere", "--skip-validation"}));
  EXPECT_NE(skipped.err.find("   ✗ Publish failed: source directory does not exist: "), std::string::npos)
      << skipped.err;
  EXPECT_EQ(skipped.out,
            "  Using directory name \"nowhere\" as artifact name\n📦 Packaging skill from nowhere\n");
}

}  // namespace
}  // namespace vex::cmd
