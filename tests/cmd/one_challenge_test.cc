// One challenge per process, through the built binary and the fault proxy in
// front of the real registry: what one command learns from the registry's
// first 401 (Basic credentials, or a Bearer token for a scope) serves every
// repository handle it opens for that registry, and requests that start
// together before anything is known wait for the first one's challenge
// instead of each taking a 401 of its own.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/install_support.h"
#include "registry/types.h"

namespace vex::testing {
namespace {

constexpr char kNs[] = "once";

using Auth = RegistryOptions::Auth;

std::string SkillMd(const std::string& name, const std::string& version) {
  return "---\nname: " + name + "\ndescription: Asks the registry once\nversion: " + version + "\n---\n# " +
         name + "\n";
}

std::string Describe(const std::vector<ProxyRequest>& log) {
  std::string out;
  for (const ProxyRequest& r : log) {
    out +=
        "  " + r.method + " " + r.target + " -> " + std::to_string(r.status) + " [" + r.authorization + "]\n";
  }
  return out;
}

int Count401(const std::vector<ProxyRequest>& log) {
  int n = 0;
  for (const ProxyRequest& r : log) n += r.status == 401 ? 1 : 0;
  return n;
}

struct AuthCase {
  const char* label;
  Auth auth;
};

class OneChallengeTest : public ::testing::TestWithParam<AuthCase> {
 protected:
  OneChallengeTest()
      : h_(RegistryHarness::Shared({.auth = GetParam().auth, .with_proxy = true})), box_(h_, kNs) {}
  void SetUp() override {
    h_.ClearFaults();
    h_.ResetProxy();
    if (GetParam().auth == Auth::kBearer) h_.ResetTokenLog();
  }

  // A skill <work>/<name> with a few files.
  void WriteSkill(const std::string& name, const std::string& version) {
    WriteTestFile(box_.Path(name + "/SKILL.md"), SkillMd(name, version));
    WriteTestFile(box_.Path(name + "/notes/a.txt"), "first\n");
    WriteTestFile(box_.Path(name + "/notes/b.txt"), std::string(5000, 'b'));
  }
  std::string Name(const std::string& what) const {
    return std::string("oc-") + (GetParam().auth == Auth::kBearer ? "bearer-" : "basic-") + what;
  }
  // The distinct scope sets the token server was asked for.
  std::set<std::vector<std::string>> TokenScopes() const {
    std::set<std::vector<std::string>> out;
    for (const TokenRequest& t : h_.TokenLog()) out.insert(t.scopes);
    return out;
  }

  RegistryHarness& h_;
  VexSandbox box_;
};

// Publishing to a repository that does not exist yet: one 401 for each scope
// the command needs (Basic has one for everything), and every other request
// already carries what that challenge taught.
TEST_P(OneChallengeTest, PublishToANewRepositoryTakesOneChallengePerScope) {
  const std::string name = Name("publish");
  WriteSkill(name, "1.0.0");
  ProcessResult r = box_.Run({"publish", "--dir", name, "--version", "1.0.0", "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<ProxyRequest> log = h_.ProxyLog();
  if (GetParam().auth == Auth::kBasic) {
    EXPECT_EQ(Count401(log), 1) << Describe(log);
  } else {
    const auto scopes = TokenScopes();
    EXPECT_EQ(Count401(log), static_cast<int>(scopes.size())) << Describe(log);
    EXPECT_EQ(h_.TokenFetchCount(), static_cast<int>(scopes.size())) << Describe(log);
  }
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].status == 401) continue;
    EXPECT_NE(log[i].authorization, "") << "request " << i << " went without authorization\n"
                                        << Describe(log);
  }
}

// Install lists the tags, then pulls manifest and layer on another
// repository handle: one challenge for all of it. The empty config is known
// by its digest and never asked for.
TEST_P(OneChallengeTest, InstallTakesOneChallenge) {
  const std::string name = Name("install");
  WriteSkill(name, "1.2.0");
  ASSERT_EQ(box_.Run({"publish", "--dir", name, "--version", "1.2.0", "--quiet"}).exit_code, 0);
  h_.ResetProxy();
  if (GetParam().auth == Auth::kBearer) h_.ResetTokenLog();

  ProcessResult r = box_.Run({"install", name});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<ProxyRequest> log = h_.ProxyLog();
  // The tag list, the manifest and the layer, and one challenge.
  EXPECT_EQ(log.size(), 4u) << Describe(log);
  for (const ProxyRequest& req : log) {
    EXPECT_EQ(req.target.find(std::string(registry::kEmptyJSONDigest)), std::string::npos) << Describe(log);
  }
  EXPECT_EQ(Count401(log), 1) << Describe(log);
  if (GetParam().auth == Auth::kBearer) {
    EXPECT_EQ(h_.TokenFetchCount(), 1);
  }
}

// update --all checks several skills at once, each on its own handle: under
// Basic one challenge serves them all; under Bearer each repository is a
// scope of its own, with one challenge and one token each.
TEST_P(OneChallengeTest, UpdateChecksShareTheChallenge) {
  const std::vector<std::string> names = {Name("up-a"), Name("up-b"), Name("up-c"), Name("up-d"),
                                          Name("up-e")};
  for (const std::string& name : names) {
    WriteSkill(name, "1.0.0");
    ASSERT_EQ(box_.Run({"publish", "--dir", name, "--version", "1.0.0", "--quiet"}).exit_code, 0);
    ASSERT_EQ(box_.Run({"install", name, "--quiet"}).exit_code, 0);
  }
  h_.ResetProxy();
  if (GetParam().auth == Auth::kBearer) h_.ResetTokenLog();

  ProcessResult r = box_.Run({"update", "--all", "--check-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<ProxyRequest> log = h_.ProxyLog();
  const int scopes = GetParam().auth == Auth::kBasic ? 1 : static_cast<int>(names.size());
  EXPECT_EQ(Count401(log), scopes) << Describe(log);
  EXPECT_EQ(log.size(), names.size() + scopes) << Describe(log);
  if (GetParam().auth == Auth::kBearer) {
    EXPECT_EQ(h_.TokenFetchCount(), scopes);
  }
}

INSTANTIATE_TEST_SUITE_P(Auth, OneChallengeTest,
                         ::testing::Values(AuthCase{"basic", Auth::kBasic},
                                           AuthCase{"bearer", Auth::kBearer}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace vex::testing
