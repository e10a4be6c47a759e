// What the registry holds, seen through the built binary against the real
// registry (behind the fault proxy): show of a skill's versions and of one
// version by tag and by digest, what show and install say about a name or
// version that does not exist, and search over the registry's catalog,
// also when the registry refuses to list it. Every JSON document is parsed
// whole: nothing else may be on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/report_support.h"
#include "registry/url.h"

namespace vex::testing {
namespace {

// ---- show ----

TEST(ShowTest, VersionsHighestFirstWithTheOneInstallChooses) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h, TestNamespace());
  const std::string ns = TestNamespace();
  for (const std::string v : {"1.0.0", "1.2.0", "2.0.0-rc.1", "latest"}) {
    Publish(box, MakeSource(box.root(), "lister", v), "lister", v);
  }
  // A signature another tool hangs on a manifest is no version.
  PushSkill(h, ns, "lister", "sha256-" + std::string(64, 'a') + ".sig", box.root());
  const std::string repository = h.host() + "/" + ns + "/lister";
  const std::string latest = DigestOf(ManifestOf(h, ns + "/lister:latest"));

  ProcessResult text = box.Run({"show", "lister"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "NAME         lister\n"
            "REPOSITORY   " +
                repository +
                "\n"
                "DESCRIPTION  A skill of the team\n"
                "INSTALLS     1.2.0\n"
                "\n"
                "VERSION     KIND         NOTE\n"
                "2.0.0-rc.1  pre-release\n"
                "1.2.0       release      chosen by install\n"
                "1.0.0       release\n"
                "latest      tag          points to " +
                latest + "\n");

  const nlohmann::json doc = Document(box.Run({"show", "lister", "--format", "json"}));
  EXPECT_EQ(doc["name"], "lister");
  EXPECT_EQ(doc["repository"], repository);
  EXPECT_EQ(doc["description"], "A skill of the team");
  EXPECT_EQ(doc["versions"], nlohmann::json::parse(R"([{"version": "2.0.0-rc.1", "prerelease": true},
                                                        {"version": "1.2.0", "prerelease": false},
                                                        {"version": "1.0.0", "prerelease": false}])"));
  EXPECT_EQ(doc["install_version"], "1.2.0");
  EXPECT_EQ(doc["latest_tag"], latest);

  ProcessResult yaml = box.Run({"show", "lister", "--format", "yaml"});
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  EXPECT_EQ(yaml.out,
            "name: lister\n"
            "repository: " +
                repository +
                "\n"
                "description: A skill of the team\n"
                "versions:\n"
                "- version: 2.0.0-rc.1\n"
                "  prerelease: true\n"
                "- version: 1.2.0\n"
                "  prerelease: false\n"
                "- version: 1.0.0\n"
                "  prerelease: false\n"
                "install_version: 1.2.0\n"
                "latest_tag: " +
                latest + "\n");
}

// A repository with pre-releases only and no "latest" tag: install takes
// the highest pre-release (numeric identifiers compared as numbers).
TEST(ShowTest, OnlyPreReleasesAndNoLatestTag) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h, TestNamespace());
  for (const std::string v : {"0.9.0-beta.2", "0.9.0-beta.10"}) {
    Publish(box, MakeSource(box.root(), "early", v), "early", v);
  }
  const nlohmann::json doc = Document(box.Run({"show", "early", "--format", "json"}));
  EXPECT_EQ(doc["versions"][0]["version"], "0.9.0-beta.10");
  EXPECT_EQ(doc["install_version"], "0.9.0-beta.10");
  EXPECT_TRUE(doc["latest_tag"].is_null());
}

TEST(ShowTest, OneVersionByTagAndByDigest) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h, TestNamespace());
  const std::string ns = TestNamespace();
  const std::string src = MakeDescribedSource(box, "reader", "first\n");
  Publish(box, src, "reader", "1.2.0");
  const std::string manifest = ManifestOf(h, ns + "/reader:1.2.0");
  const std::string digest = DigestOf(manifest);
  const nlohmann::json layer = nlohmann::json::parse(manifest)["layers"][0];
  const std::string repository = h.host() + "/" + ns + "/reader";
  const std::string pinned = repository + ":1.2.0@" + digest;

  for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "reader:1.2.0"},
                                               {"show", "reader", "-v", "1.2.0"},
                                               {"show", "reader@" + digest},
                                               {"show", pinned}}) {
    std::vector<std::string> json_args = args;
    json_args.insert(json_args.end(), {"--format", "json"});
    const nlohmann::json doc = Document(box.Run(json_args));
    EXPECT_EQ(doc["name"], "reader") << args[1];
    EXPECT_EQ(doc["version"], "1.2.0");
    EXPECT_EQ(doc["repository"], repository);
    EXPECT_EQ(doc["digest"], digest);
    EXPECT_EQ(doc["pinned"], pinned);
    EXPECT_EQ(doc["description"], "Reads PDF files & summarises them");
    EXPECT_EQ(doc["license"], "MIT");
    EXPECT_EQ(doc["compatibility"], nlohmann::json::parse(R"(["claude-code", "codex"])"));
    EXPECT_EQ(doc["author"], "Ada Example");
    EXPECT_EQ(doc["created"],
              nlohmann::json::parse(manifest)["annotations"]["org.opencontainers.image.created"]);
    EXPECT_EQ(doc["layer_media_type"], "application/vnd.agent.skill.content.v1.tar+gzip");
    EXPECT_EQ(doc["layer_size"], layer["size"]);
    EXPECT_EQ(doc["files"], 3);
    EXPECT_EQ(doc["files_size"], SizeOfFiles(src));
    EXPECT_FALSE(doc.contains("tag_digest"));
  }

  const nlohmann::json doc = Document(box.Run({"show", "reader:1.2.0", "--format", "json"}));
  ProcessResult text = box.Run({"show", "reader:1.2.0"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const int64_t layer_size = layer["size"];
  EXPECT_EQ(text.out,
            "NAME           reader\n"
            "VERSION        1.2.0\n"
            "REPOSITORY     " +
                repository +
                "\n"
                "DESCRIPTION    Reads PDF files & summarises them\n"
                "LICENSE        MIT\n"
                "COMPATIBILITY  claude-code, codex\n"
                "AUTHOR         Ada Example\n"
                "CREATED        " +
                doc["created"].get<std::string>() +
                "\n"
                "DIGEST         " +
                digest +
                "\n"
                "LAYER          " +
                std::to_string(layer_size) + " B (" + std::to_string(layer_size) +
                " bytes)\n"
                "FILES          3 (" +
                std::to_string(SizeOfFiles(src)) +
                " B)\n"
                "PINNED         " +
                pinned + "\n");

  // What show pins, install takes.
  ProcessResult installed = box.Run({"install", pinned, "-q"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(EntryOf(box, "reader")["digest"], digest);

  // Published again: the digest alone no longer pins with its version, and
  // both together are refused as install refuses them.
  ProcessResult again = box.Run({"publish", "--dir", MakeDescribedSource(box, "reader", "second\n"), "--name",
                                 "reader", "--version", "1.2.0", "--force", "-q"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const std::string moved = DigestOf(ManifestOf(h, ns + "/reader:1.2.0"));
  const nlohmann::json old = Document(box.Run({"show", "reader@" + digest, "--format", "json"}));
  EXPECT_EQ(old["digest"], digest);
  EXPECT_TRUE(old["pinned"].is_null());
  EXPECT_EQ(old["tag_digest"], moved);
  ProcessResult refused = box.Run({"show", pinned});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(LastLine(refused.err),
            "tag 1.2.0 of " + repository + " points to " + moved + ", not to the pinned " + digest);
}

// A name or version that is not there is said so, with what is there: the
// versions, highest first, at most ten; names close to a missing one.
TEST(ShowTest, MissingNamesAndVersionsSaySoAndNameWhatExists) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h, TestNamespace());
  const std::string ns = TestNamespace();
  for (int minor = 0; minor <= 11; ++minor)
    PushSkill(h, ns, "present", "1." + std::to_string(minor) + ".0", box.root());
  const std::string repository = h.host() + "/" + ns + "/present";
  const std::string versions =
      "versions: 1.11.0, 1.10.0, 1.9.0, 1.8.0, 1.7.0, 1.6.0, 1.5.0, 1.4.0, 1.3.0, 1.2.0 and 2 more";
  const std::string zeros = "sha256:" + std::string(64, '0');
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"show", "absent"}, "skill 'absent' not found: " + h.host() + " has no repository " + ns + "/absent"},
      {{"show", "presnt"},
       "skill 'presnt' not found: " + h.host() + " has no repository " + ns +
           "/presnt; similar names: present"},
      {{"show", "present:9.9.9"}, "version 9.9.9 of present not found at " + repository + "; " + versions},
      {{"show", "present", "-v", "2.0.0", "--format", "json"},
       "version 2.0.0 of present not found at " + repository + "; " + versions},
      {{"show", "present@" + zeros},
       "manifest " + zeros + " of present not found at " + repository + "; " + versions},
  };
  for (const Case& c : cases) {
    ProcessResult r = box.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(LastLine(r.err), c.error);
  }
}

// install of a version that does not exist adds one line naming the
// highest versions that do, at most five.
TEST(ShowTest, InstallOfAMissingVersionNamesTheHighestThatExist) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h, TestNamespace());
  const std::string ns = TestNamespace();
  for (const std::string v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "2.0.0-rc.1", "1.4.0", "0.9.0"}) {
    PushSkill(h, ns, "several", v, box.root());
  }
  ProcessResult r = box.Run({"install", "several", "-v", "9.9.9", "-q"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("   ✗ Install failed: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(h.host() + "/" + ns + "/several:9.9.9: not found")) << lines[0];
  EXPECT_EQ(lines[1], "      versions that exist: 2.0.0-rc.1, 1.4.0, 1.3.0, 1.2.0, 1.1.0 and 2 more");
  EXPECT_TRUE(lines[2].starts_with("Error: ")) << lines[2];
  EXPECT_FALSE(std::filesystem::exists(box.Path("skills/several")));

  // A version that exists but cannot be fetched names nothing more.
  PushSkill(h, ns, "several", "3.0.0", box.root());
  h.SetFault("status=404&count=1&match=" +
             registry::QueryEscape("GET /v2/" + ns + "/several/manifests/3.0.0"));
  r = box.Run({"install", "several", "-v", "3.0.0", "-q"});
  h.ClearFaults();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("versions that exist"), std::string::npos) << r.err;
}

// ---- search ----

TEST(SearchTest, TheSkillsOfTheNamespaceFromTheCatalog) {
  RegistryHarness& h = TeamRegistry();
  const std::string ns = TestNamespace();
  VexSandbox box(h, ns);
  Publish(box, MakeSource(box.root(), "alpha-pdf", "1.0.0"), "alpha-pdf", "1.0.0");
  Publish(box, MakeSource(box.root(), "alpha-pdf", "1.1.0-rc.1"), "alpha-pdf", "1.1.0-rc.1");
  Publish(box, MakeSource(box.root(), "beta", "2.0.0"), "beta", "2.0.0");
  // Neither a repository deeper down nor one of a namespace that only
  // starts the same is a skill of this namespace.
  PushSkill(h, ns + "/deeper", "gamma", "1.0.0", box.root());
  PushSkill(h, ns + "x", "delta", "1.0.0", box.root());

  ProcessResult all = box.Run({"search"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out,
            "NAME       VERSION  DESCRIPTION\n"
            "alpha-pdf  1.0.0    A skill of the team\n"
            "beta       2.0.0    A skill of the team\n");

  const nlohmann::json doc = Document(box.Run({"search", "PDF", "--format", "json"}));
  EXPECT_EQ(doc,
            nlohmann::json::parse(R"({"registry": ")" + h.host() + R"(", "namespace": ")" + ns +
                                  R"(", "term": "PDF", "skills": [{"name": "alpha-pdf", "version": "1.0.0",
                                       "description": "A skill of the team", "reference": ")" +
                                  h.host() + "/" + ns + R"(/alpha-pdf"}], "omitted": 0})"));

  ProcessResult none = box.Run({"search", "nothing"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "No skills found in " + h.host() + "/" + ns + " matching \"nothing\".\n");
  const nlohmann::json empty = Document(box.Run({"search", "nothing", "--format", "json"}));
  EXPECT_EQ(empty["skills"], nlohmann::json::array());
}

// Many hosted registries keep their catalog to themselves: one line says
// so and what to do instead, and the command fails.
TEST(SearchTest, ARegistryThatRefusesTheCatalog) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox box(h, TestNamespace());
  for (const std::string status : {"401", "404"}) {
    h.SetFault("status=" + status + "&count=-1&match=" + registry::QueryEscape("GET /v2/_catalog"));
    for (const std::string format : {"text", "json"}) {
      ProcessResult r = box.Run({"search", "pdf", "--format", format});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "   ✗ " + h.host() + " does not list its repositories (GET \"https://" + h.host() +
                           "/v2/_catalog?n=100\": response status code " + status +
                           ": unavailable: fault injected by the test proxy); look a skill up by its name "
                           "with 'vex-skill show <skill-name>'\n");
    }
    h.ClearFaults();
  }
}

}  // namespace
}  // namespace vex::testing
