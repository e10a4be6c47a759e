// What publish sends, through the built binary against the test registry:
// a version names one content (the tag is looked up before anything is
// uploaded), the frontmatter's version and name, names with capitals,
// secret files, .skillignore, the dry run's file list, SOURCE_DATE_EPOCH
// and the pinned reference line.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "cmd/install_support.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

const char kPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";

std::string SkillMd(const std::string& name, const std::string& version = "") {
  return "---\nname: " + name + "\ndescription: A skill to publish\n" +
         (version.empty() ? "" : "version: " + version + "\n") + "---\n# " + name + "\n";
}

// Sets a path's modification time (not following a link).
void SetMtime(const std::string& path, time_t when) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A copy of a tree as another checkout makes it: the same bytes and
// execute bits, every entry with another modification time.
void Checkout(const std::string& from, const std::string& to, time_t when) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const auto& e : fs::recursive_directory_iterator(to)) SetMtime(e.path().string(), when);
  SetMtime(to, when);
}

class PublishContentTest : public ::testing::Test {
 protected:
  PublishContentTest() : h_(RegistryHarness::Shared()) {}

  // A skill directory below the sandbox's working directory.
  std::string MakeSkill(const VexSandbox& box, const std::string& dir, const std::string& skill_md,
                        const std::map<std::string, std::string>& files = {}) {
    WriteTestFile(box.Path(dir + "/SKILL.md"), skill_md);
    for (const auto& [path, content] : files) WriteTestFile(box.Path(dir + "/" + path), content);
    return box.Path(dir);
  }

  // The digest of the manifest a tag names; empty when there is none.
  std::string TagDigest(const std::string& repo_and_tag) const {
    ProcessResult raw = h_.Skopeo({"inspect", "--raw", h_.DockerRef(repo_and_tag)});
    if (raw.exit_code != 0) return "";
    std::string bytes = raw.out;
    if (!bytes.empty() && bytes.back() == '\n' && bytes.find("}\n") == bytes.size() - 2) bytes.pop_back();
    return base::Sha256Digest(bytes);
  }

  std::vector<std::string> Tags(const std::string& repo) const {
    ProcessResult r = h_.Skopeo({"list-tags", h_.DockerRef(repo)});
    if (r.exit_code != 0) return {};
    auto doc = base::json::Parse(r.out);
    if (!doc.ok() || !(*doc)["Tags"].is_array()) return {};
    std::vector<std::string> tags = (*doc)["Tags"];
    std::sort(tags.begin(), tags.end());
    return tags;
  }

  // Blobs the registry stores, in all repositories: what an upload adds to.
  size_t StoredBlobs() const {
    size_t n = 0;
    const std::string blobs = h_.storage_dir() + "/docker/registry/v2/blobs";
    if (!fs::exists(blobs)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(blobs)) n += e.path().filename() == "data";
    return n;
  }

  // The pinned reference of the "Reference:" line.
  static std::string ReferenceLine(const std::string& out) {
    for (const std::string& line : Lines(out)) {
      if (line.starts_with("    Reference: ")) return line.substr(15);
    }
    return "";
  }

  std::string Ref(const std::string& ns, const std::string& name, const std::string& version) const {
    return h_.host() + "/" + ns + "/" + name + ":" + version;
  }

  RegistryHarness& h_;
};

// The version tag is looked up before anything is uploaded.
TEST_F(PublishContentTest, AVersionNamesOneContent) {
  VexSandbox box(h_, "one-content");
  const std::string first = MakeSkill(box, "first/pdf", SkillMd("pdf"), {{"scripts/run.sh", "#!/bin/sh\n"}});
  ASSERT_EQ(::chmod((first + "/scripts/run.sh").c_str(), 0755), 0);
  const std::string later = box.Path("later/pdf");
  Checkout(first, later, 1900000000);
  const std::string other = box.Path("other/pdf");
  Checkout(first, other, 1800000000);
  WriteTestFile(other + "/scripts/run.sh", "#!/bin/sh\necho changed\n", 0755);
  const std::string ref = Ref("one-content", "pdf", "1.0.0");

  // 1. Absent: published, and the pinned reference names what the tag now holds.
  const size_t before = StoredBlobs();
  ProcessResult published = box.Run({"publish", "--dir", first, "--version", "1.0.0"});
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  const std::string d1 = TagDigest("one-content/pdf:1.0.0");
  ASSERT_FALSE(d1.empty());
  EXPECT_GT(StoredBlobs(), before);
  EXPECT_EQ(ReferenceLine(published.out), ref + "@" + d1) << published.out;
  const std::vector<std::string> lines = Lines(published.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[lines.size() - 3].starts_with("   ✓ Successfully published (")) << published.out;
  EXPECT_EQ(lines[lines.size() - 2], "    Digest: " + d1.substr(0, 14) + "...") << published.out;

  struct Case {
    const char* label;
    std::string dir;
    std::vector<std::string> flags;
    int exit_code;
    bool uploads;
    std::string last_line;  // of standard output when it succeeds, of standard error when it fails
  };
  const Case cases[] = {
      // 2. The same content from a checkout with other file times: nothing is uploaded.
      {"same content",
       later,
       {},
       0,
       false,
       "   ✓ Already published with the same content: " + ref + "@" + d1},
      // 3. Other content: refused, nothing uploaded, the tag stays.
      {"other content",
       other,
       {},
       1,
       false,
       ref + " is already published with other content (" + d1 +
           "); publish another version, or use --force to replace it"},
      // 4. Other content with --force: replaced.
      {"other content, --force", other, {"--force"}, 0, true, ""},
  };
  std::string replaced;  // the pinned reference the --force run printed
  for (const Case& c : cases) {
    const std::string tag_before = TagDigest("one-content/pdf:1.0.0");
    const size_t blobs_before = StoredBlobs();
    std::vector<std::string> args = {"publish", "--dir", c.dir, "--version", "1.0.0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProcessResult r = box.Run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.label << "\n" << r.out << r.err;
    EXPECT_EQ(StoredBlobs() > blobs_before, c.uploads) << c.label;
    EXPECT_EQ(TagDigest("one-content/pdf:1.0.0") != tag_before, c.uploads) << c.label;
    if (!c.last_line.empty()) {
      EXPECT_EQ(LastLine(c.exit_code == 0 ? r.out : r.err), c.last_line) << c.label;
    }
    if (c.uploads) {
      EXPECT_TRUE(
          Contains(r.out, "   ⚠️  Replaced version 1.0.0, which held other content (" + d1 + ")\n"))
          << r.out;
      replaced = ReferenceLine(r.out);
      EXPECT_EQ(replaced, ref + "@" + TagDigest("one-content/pdf:1.0.0"));
    }
  }

  // 5. "latest" moves without --force; the same content again uploads nothing.
  ASSERT_EQ(box.Run({"publish", "--dir", first, "--version", "latest", "-q"}).exit_code, 0);
  const std::string latest1 = TagDigest("one-content/pdf:latest");
  ProcessResult moved = box.Run({"publish", "--dir", other, "--version", "latest"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_FALSE(Contains(moved.out, "Replaced")) << moved.out;
  const std::string latest2 = TagDigest("one-content/pdf:latest");
  EXPECT_NE(latest2, latest1);
  const size_t blobs = StoredBlobs();
  ProcessResult again = box.Run({"publish", "--dir", other, "--version", "latest"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(LastLine(again.out), "   ✓ Already published with the same content: " +
                                     Ref("one-content", "pdf", "latest") + "@" + latest2);
  EXPECT_EQ(StoredBlobs(), blobs);

  // The pinned reference is ready for install.
  ProcessResult installed = box.Run({"install", replaced, "-q"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(ReadOr(box.Path("skills/pdf/scripts/run.sh")), "#!/bin/sh\necho changed\n");
}

// Without --version the frontmatter's version is the tag, so install and
// update see the new content; a different --version wins with a warning.
TEST_F(PublishContentTest, VersionFromTheFrontmatter) {
  VexSandbox box(h_, "fm-version");
  const std::string dir = MakeSkill(box, "src/notes", SkillMd("notes", "1.1.0"), {{"body.md", "one\n"}});
  ProcessResult r = box.Run({"publish", "--dir", dir});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out)[1], "  Using version \"1.1.0\" from SKILL.md") << r.out;
  EXPECT_EQ(Tags("fm-version/notes"), std::vector<std::string>{"1.1.0"});
  ASSERT_EQ(box.Run({"install", "notes", "-q"}).exit_code, 0);

  WriteTestFile(dir + "/SKILL.md", SkillMd("notes", "1.2.0"));
  WriteTestFile(dir + "/body.md", "two\n");
  ASSERT_EQ(box.Run({"publish", "--dir", dir, "-q"}).exit_code, 0);
  ProcessResult updated = box.Run({"update", "notes", "-q"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(ReadOr(box.Path("skills/notes/body.md")), "two\n");

  struct Case {
    std::string skill_md;
    std::vector<std::string> flags;
    std::string line;  // the version line
    std::string tag;
  };
  const Case cases[] = {
      {SkillMd("notes", "1.2.0"),
       {"--version", "2.0.0"},
       "   ⚠️  Version \"2.0.0\" differs from version \"1.2.0\" in SKILL.md; publishing \"2.0.0\"",
       "2.0.0"},
      {SkillMd("notes", "1.0"),
       {},
       "   ⚠️  Version \"1.0\" in SKILL.md is not a version tag; publishing as \"latest\" (use --version "
       "to "
       "choose one)",
       "latest"},
      {SkillMd("notes", "3.0.0+build.7"),
       {},
       "   ⚠️  Version \"3.0.0+build.7\" in SKILL.md is not a version tag; publishing as \"latest\" (use "
       "--version to choose one)",
       "latest"},
      {SkillMd("notes", "v3.1.0"), {}, "  Using version \"v3.1.0\" from SKILL.md", "v3.1.0"},
      {SkillMd("notes"), {}, "", "latest"},
  };
  for (const Case& c : cases) {
    WriteTestFile(dir + "/SKILL.md", c.skill_md);
    WriteTestFile(dir + "/body.md", c.tag + "\n");  // new content for each
    std::vector<std::string> args = {"publish", "--dir", dir, "--force"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProcessResult p = box.Run(args);
    ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
    const std::vector<std::string> out = Lines(p.out);
    if (c.line.empty()) {
      EXPECT_TRUE(out[1].starts_with("🔍 ")) << p.out;
    } else {
      EXPECT_EQ(out[1], c.line) << p.out;
    }
    EXPECT_TRUE(ReferenceLine(p.out).starts_with(Ref("fm-version", "notes", c.tag) + "@sha256:")) << p.out;
  }
}

// A directory with capitals publishes under the lower-case name, and
// install finds it by the name as written.
TEST_F(PublishContentTest, CapitalsInTheDirectoryName) {
  VexSandbox box(h_, "capitals");
  const std::string dir = MakeSkill(box, "src/CodeReview", SkillMd("code-review", "1.0.0"));
  ProcessResult r = box.Run({"publish", "--dir", dir});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<std::string> out = Lines(r.out);
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[0], "  Using directory name \"CodeReview\" as artifact name");
  EXPECT_EQ(out[1],
            "   ⚠️  SKILL.md names the skill \"code-review\", its directory is \"CodeReview\": publishing "
            "under "
            "the directory's name (the two should match)");
  EXPECT_EQ(out[2], "  Artifact name \"CodeReview\" sanitized to \"codereview\" for remote repository");
  EXPECT_EQ(Tags("capitals/codereview"), std::vector<std::string>{"1.0.0"});

  ProcessResult installed = box.Run({"install", "CodeReview"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_TRUE(Contains(installed.out,
                       "  Skill name \"CodeReview\" sanitized to \"codereview\" for remote repository\n"))
      << installed.out;
  EXPECT_EQ(ReadOr(box.Path("skills/CodeReview/SKILL.md")), SkillMd("code-review", "1.0.0"));

  // With --name, or a matching frontmatter name, no warning.
  const std::string same = MakeSkill(box, "src/review", SkillMd("review", "1.0.0"));
  ProcessResult quiet = box.Run({"publish", "--dir", same});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_FALSE(Contains(quiet.out, "⚠️")) << quiet.out;
}

// Secret files stop the publish, --skip-validation or not, before anything
// is uploaded; templates, code and text do not; --allow-secrets ships them.
TEST_F(PublishContentTest, SecretsAreRefused) {
  VexSandbox box(h_, "secrets");
  const std::string dir = MakeSkill(box, "src/deploy", SkillMd("deploy", "1.0.0"),
                                    {{".env", "API_TOKEN=live-1234\n"},
                                     {".env.example", "API_TOKEN=\n"},
                                     {"keys/deploy.pem", kPrivateKey},
                                     {"scripts/credentials.py", "import os\n"},
                                     {"docs/credentials.md", "# Credentials\n"}});
  const std::string refusal =
      "refusing to publish secret file(s): .env, keys/deploy.pem. Leave them out with .skillignore, or use "
      "--allow-secrets to publish them anyway";
  const size_t before = StoredBlobs();
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"--skip-validation"}, {"--dry-run"}, {"--skip-validation", "--force"}}) {
    std::vector<std::string> args = {"publish", "--dir", dir};
    args.insert(args.end(), flags.begin(), flags.end());
    ProcessResult r = box.Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(LastLine(r.err), refusal) << r.err;
    EXPECT_FALSE(Contains(r.out, "Publishing to")) << r.out;
  }
  EXPECT_EQ(StoredBlobs(), before);
  EXPECT_TRUE(Tags("secrets/deploy").empty());

  ProcessResult allowed = box.Run({"publish", "--dir", dir, "--allow-secrets"});
  ASSERT_EQ(allowed.exit_code, 0) << allowed.out << allowed.err;
  EXPECT_TRUE(
      Contains(allowed.out,
               "   ⚠️  Publishing 2 secret file(s), as --allow-secrets asks: .env, keys/deploy.pem\n"))
      << allowed.out;
  ASSERT_EQ(box.Run({"install", "deploy", "-q"}).exit_code, 0);
  EXPECT_EQ(ReadOr(box.Path("skills/deploy/.env")), "API_TOKEN=live-1234\n");

  // Without the secrets, the templates, code and text publish without the flag.
  fs::remove(dir + "/.env");
  fs::remove_all(dir + "/keys");
  WriteTestFile(dir + "/certs/ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  ProcessResult clean = box.Run({"publish", "--dir", dir, "--version", "1.1.0"});
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
}

// .skillignore leaves files out of the layer, the size and the secret
// check: names at any depth, directories, anchored paths, "**", negation.
TEST_F(PublishContentTest, SkillignoreLeavesFilesOut) {
  VexSandbox box(h_, "ignored");
  const std::string dir = MakeSkill(box, "src/tidy", SkillMd("tidy", "1.0.0"),
                                    {{".skillignore",
                                      "# local files\n.env\n*.log\n!keep.log\nnotes/\n/tests/fixtures/\n"
                                      "docs/**/draft.md\n"},
                                     {".env", "SECRET=1\n"},
                                     {"debug.log", "d\n"},
                                     {"keep.log", "k\n"},
                                     {"sub/trace.log", "t\n"},
                                     {"notes/todo.md", "n\n"},
                                     {"sub/notes/deep.md", "n\n"},
                                     {"tests/fixtures/big.json", "{}\n"},
                                     {"tests/test_tidy.py", "t\n"},
                                     {"sub/tests/fixtures/kept.json", "{}\n"},
                                     {"docs/draft.md", "top-level draft\n"},
                                     {"docs/guide/v1/draft.md", "nested draft\n"},
                                     {"docs/guide/final.md", "f\n"}});
  const std::vector<std::string> packed = {"SKILL.md",
                                           "docs/",
                                           "docs/guide/",
                                           "docs/guide/final.md",
                                           "docs/guide/v1/",
                                           "keep.log",
                                           "sub/",
                                           "sub/tests/",
                                           "sub/tests/fixtures/",
                                           "sub/tests/fixtures/kept.json",
                                           "tests/",
                                           "tests/test_tidy.py"};
  ProcessResult dry = box.Run({"publish", "--dir", dir, "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  std::vector<std::string> listed;
  bool in_list = false;
  for (const std::string& line : Lines(dry.out)) {
    if (line == "📋 Files that would be packed:") {
      in_list = true;
    } else if (in_list && line.starts_with("    ")) {
      listed.push_back(line.substr(line.rfind("  ") + 2));
    } else {
      in_list = false;
    }
  }
  EXPECT_EQ(listed, packed) << dry.out;
  EXPECT_TRUE(Contains(dry.out, "  5 file(s), ")) << dry.out;
  EXPECT_TRUE(Contains(dry.out, "   ✓ All referenced files exist (5 files, ")) << dry.out;

  ProcessResult published = box.Run({"publish", "--dir", dir});
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;  // the ignored .env is no secret here
  ASSERT_EQ(box.Run({"install", "tidy", "-q"}).exit_code, 0);
  EXPECT_EQ(TreeOf(box.Path("skills/tidy")), packed);
}

// The dry run lists each entry the layer would hold, with mode and size,
// then the count, the total and the reference, and sends nothing.
TEST_F(PublishContentTest, DryRunListsWhatWouldBePacked) {
  VexSandbox box(h_, "dry-list");
  const std::string skill_md = SkillMd("lister", "0.3.0");
  const std::string dir = MakeSkill(
      box, "src/lister", skill_md, {{"scripts/run.sh", "#!/bin/sh\necho listed\n"}, {"data/a.csv", "1,2\n"}});
  ASSERT_EQ(::chmod((dir + "/scripts/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/data/a.csv").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((dir + "/data").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("scripts/run.sh", (dir + "/run").c_str()), 0);
  const size_t before = StoredBlobs();
  ProcessResult r = box.Run({"publish", "--dir", dir, "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string md_size = std::to_string(skill_md.size());
  const std::string md_mode = base::Sprintf("%04o", static_cast<unsigned>(ModeOf(dir + "/SKILL.md")));
  const std::string scripts_mode = base::Sprintf("%04o", static_cast<unsigned>(ModeOf(dir + "/scripts")));
  const size_t total = skill_md.size() + 22 + 4;
  const std::string listing =
      "📋 Files that would be packed:\n"
      "    " +
      md_mode + "  " + md_size +
      "  SKILL.md\n"
      "    0750   -  data/\n"
      "    0640   4  data/a.csv\n"
      "    0777   0  run -> scripts/run.sh\n"
      "    " +
      scripts_mode +
      "   -  scripts/\n"
      "    0755  22  scripts/run.sh\n"
      "  4 file(s), " +
      std::to_string(total) +
      " B in all\n"
      "  Would publish to " +
      Ref("dry-list", "lister", "0.3.0") +
      "\n"
      "✅ Dry run succeeded. Run without --dry-run to publish.\n";
  ASSERT_EQ(md_size.size(), 2u);  // the widths above assume a two-digit size
  EXPECT_TRUE(r.out.ends_with(listing)) << r.out;
  EXPECT_EQ(StoredBlobs(), before);
}

// Under SOURCE_DATE_EPOCH two checkouts of one tree, made at different
// times, publish to one manifest digest.
TEST_F(PublishContentTest, SourceDateEpochGivesOneDigestFromTwoCheckouts) {
  VexSandbox box(h_, "sde-a");
  const std::string first = MakeSkill(box, "one/repro", SkillMd("repro", "1.0.0"),
                                      {{"docs/guide.md", "guide\n"}, {"bin/tool", "#!/bin/sh\n"}});
  ASSERT_EQ(::chmod((first + "/bin/tool").c_str(), 0755), 0);
  Checkout(first, box.Path("two/repro"), 1700000000);
  const std::string second = box.Path("two/repro");
  ASSERT_EQ(::chmod((second + "/docs/guide.md").c_str(), 0664), 0);  // another umask
  SetMtime(first, 1600000000);

  box.env()["SOURCE_DATE_EPOCH"] = "1500000000";
  ProcessResult a = box.Run({"publish", "--dir", first});
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  box.env()["VEX_SKILL_NAMESPACE"] = "sde-b";
  ProcessResult b = box.Run({"publish", "--dir", second});
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  const std::string pinned_a = ReferenceLine(a.out), pinned_b = ReferenceLine(b.out);
  ASSERT_FALSE(pinned_a.empty()) << a.out;
  EXPECT_EQ(pinned_a.substr(pinned_a.find('@')), pinned_b.substr(pinned_b.find('@')));
  ProcessResult raw = h_.Skopeo({"inspect", "--raw", h_.DockerRef("sde-b/repro:1.0.0")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  auto manifest = base::json::Parse(raw.out);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ((*manifest)["annotations"]["org.opencontainers.image.created"], "2017-07-14T02:40:00Z");

  // Without it, the checkouts differ.
  box.env()["SOURCE_DATE_EPOCH"] = std::nullopt;
  box.env()["VEX_SKILL_NAMESPACE"] = "sde-c";
  ProcessResult c = box.Run({"publish", "--dir", second});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_NE(ReferenceLine(c.out).substr(ReferenceLine(c.out).find('@')), pinned_b.substr(pinned_b.find('@')));

  box.env()["SOURCE_DATE_EPOCH"] = "yesterday";
  ProcessResult bad = box.Run({"publish", "--dir", second, "--version", "9.0.0"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(LastLine(bad.err),
            "invalid SOURCE_DATE_EPOCH \"yesterday\": expected a whole number of seconds since "
            "1970-01-01T00:00:00Z, at most 253402300799");
  EXPECT_FALSE(Contains(bad.out, "Validating")) << bad.out;
}

}  // namespace
}  // namespace vex::testing
