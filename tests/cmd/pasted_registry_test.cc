// Registry values as people paste them, through the built binary against a
// real registry: an "https://" in front and slashes behind are taken off
// wherever the value comes from (flag, environment, configuration file,
// reference); plain HTTP and a path after the host are refused before any
// request, with a message that says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/install_support.h"

namespace vex::testing {
namespace {

RegistryHarness& Registry() { return RegistryHarness::Shared(); }

void WriteConfig(const VexSandbox& box, const std::string& registry) {
  const std::string home = box.root() + "/home/.vex-skill";
  std::filesystem::create_directories(home);
  WriteTestFile(home + "/config.json",
                "{\"current\": \"w\", \"instances\": {\"w\": {\"registry\": \"" + registry + "\"}}}");
}

TEST(PastedRegistryTest, HttpsPrefixAndTrailingSlashesAreTakenOff) {
  RegistryHarness& h = Registry();
  const std::string host = h.host();
  PushSkill(h, "skills", "pasted", "1.0.0", VexSandbox(h).root());
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::optional<std::string> env;     // VEX_SKILL_REGISTRY
    std::optional<std::string> config;  // the configuration file's registry
  } cases[] = {
      {"flag", {"install", "pasted", "--registry", "https://" + host}, std::nullopt, std::nullopt},
      {"flag with slashes",
       {"install", "pasted", "-r", "HTTPS://" + host + "//"},
       std::nullopt,
       std::nullopt},
      {"environment", {"install", "pasted"}, "https://" + host + "/", std::nullopt},
      {"configuration file", {"install", "pasted"}, std::nullopt, "https://" + host + "/"},
      {"reference", {"install", "https://" + host + "/skills/pasted:1.0.0"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    VexSandbox box(h);
    box.env()["VEX_SKILL_REGISTRY"] = c.env;
    if (c.config) WriteConfig(box, *c.config);
    ProcessResult r = box.Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.label << ": " << r.err;
    // What the lock records is the bare host, as a later update needs it.
    EXPECT_TRUE(Contains(box.Lock(), "\"registry\": \"" + host + "\"")) << c.label << ": " << box.Lock();
  }

  // publish and update take the same forms.
  VexSandbox box(h);
  WriteTestFile(box.root() + "/pasted/SKILL.md", "---\nname: pasted\ndescription: Pasted.\n---\n");
  ProcessResult pub = box.Run({"publish", "--dir", box.root() + "/pasted", "--version", "1.1.0", "--registry",
                               "https://" + host + "/", "-q"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  ASSERT_EQ(box.Run({"install", "pasted", "--version", "1.0.0"}).exit_code, 0);
  box.env()["VEX_SKILL_REGISTRY"] = "https://" + host + "/";
  ProcessResult upd = box.Run({"update", "pasted", "--check-only"});
  EXPECT_EQ(upd.exit_code, 0) << upd.err;
  EXPECT_TRUE(Contains(upd.out, "pasted: 1.0.0 → 1.1.0 (available)")) << upd.out;
}

// A lock entry's registry as someone pasted it into skill-lock.json: update,
// verify and restore read it as the flags are read.
TEST(PastedRegistryTest, LockEntriesAreReadAsPasted) {
  RegistryHarness& h = Registry();
  const std::string host = h.host();
  VexSandbox box(h);
  PushSkill(h, "skills", "pasted-lock", "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", "pasted-lock"}).exit_code, 0);
  PushSkill(h, "skills", "pasted-lock", "1.1.0", box.root());
  const std::string recorded = "\"registry\": \"" + host + "\"";
  const std::string installed = box.Lock();
  ASSERT_TRUE(Contains(installed, recorded)) << installed;
  auto lock_with = [&](const std::string& registry) {
    std::string text = installed;
    text.replace(text.find(recorded), recorded.size(), "\"registry\": \"" + registry + "\"");
    WriteTestFile(box.Path("skill-lock.json"), text);
  };

  lock_with("https://" + host + "/");
  // The entry says where to go; with no registry configured it is asked
  // without credentials, and named as the bare host.
  box.env()["VEX_SKILL_REGISTRY"] = std::nullopt;
  ProcessResult check = box.Run({"update", "--all", "--check-only"});
  EXPECT_EQ(check.exit_code, 1) << check.err;
  EXPECT_TRUE(Contains(check.err, "   ✗ ✗ pasted-lock: registry \"" + host + "\" asks for credentials; "))
      << check.err;
  for (const std::string& flag : {"https://" + host + "/", host}) {
    ProcessResult verify = box.Run({"verify", "-r", flag});
    EXPECT_EQ(verify.exit_code, 0) << flag << ": " << verify.err;
    EXPECT_TRUE(Contains(verify.out, "pasted-lock: matches")) << verify.out;
  }
  std::filesystem::remove_all(box.Path("skills/pasted-lock"));
  ProcessResult restore = box.Run({"restore", "-r", "https://" + host});
  EXPECT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_TRUE(std::filesystem::exists(box.Path("skills/pasted-lock/SKILL.md")));

  lock_with("http://" + host);
  const std::string refused = "invalid registry \"http://" + host +
                              "\": plain HTTP is not supported; registries are reached over HTTPS only (give "
                              "the host, with its port if any)";
  ProcessResult http = box.Run({"update", "--all", "--check-only"});
  EXPECT_EQ(http.exit_code, 1);
  EXPECT_TRUE(Contains(http.err, "✗ pasted-lock: " + refused)) << http.err;
  ProcessResult verify = box.Run({"verify", "-r", host});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_TRUE(Contains(verify.err, "pasted-lock: " + refused)) << verify.err;
  ProcessResult http_flag = box.Run({"verify", "-r", "http://" + host});
  EXPECT_EQ(http_flag.exit_code, 1);
  EXPECT_EQ(LastLine(http_flag.err), "invalid registry \"http://" + host +
                                         "\": plain HTTP is not supported; registries are reached over HTTPS "
                                         "only (give the host, with its port if any)");
  ProcessResult path = box.Run({"restore", "-r", host + "/team"});
  EXPECT_EQ(path.exit_code, 1);
  EXPECT_EQ(LastLine(path.err),
            "invalid registry \"" + host +
                "/team\": a registry is a host name with an optional port "
                "(registry.example.com:5000), without a path; give the path as the namespace");
}

TEST(PastedRegistryTest, PlainHttpAndPathsAreRefusedBeforeAnyRequest) {
  RegistryHarness& h = Registry();
  const std::string host = h.host();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"install", "x", "-r", "http://" + host},
       "invalid registry \"http://" + host +
           "\": plain HTTP is not supported; registries are reached over HTTPS only (give the host, with its "
           "port if any)"},
      {{"install", "http://" + host + "/skills/x:1.0.0"},
       "invalid registry \"http://" + host +
           "\": plain HTTP is not supported; registries are reached over HTTPS only (give the host, with its "
           "port if any)"},
      {{"publish", "--dir", ".", "-r", host + "/team/", "--name", "x"},
       "invalid registry \"" + host +
           "/team/\": a registry is a host name with an optional port (registry.example.com:5000), without a "
           "path; give the path as the namespace"},
      {{"install", "x", "-r", "oci://" + host},
       "invalid registry \"oci://" + host +
           "\": a registry is a host name with an optional port "
           "(registry.example.com:5000)"},
  };
  for (const Case& c : cases) {
    VexSandbox box(h);
    ProcessResult r = box.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(LastLine(r.err), c.error);
    EXPECT_EQ(box.Lock(), "");
  }
  // update refuses such a value from the environment too, before checking.
  VexSandbox box(h);
  PushSkill(h, "skills", "pasted-http", "1.0.0", box.root());
  ASSERT_EQ(box.Run({"install", "pasted-http"}).exit_code, 0);
  box.env()["VEX_SKILL_REGISTRY"] = "http://" + host;
  ProcessResult r = box.Run({"update", "pasted-http"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err), cases[0].error);
}

}  // namespace
}  // namespace vex::testing
