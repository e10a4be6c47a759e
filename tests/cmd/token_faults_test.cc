// Install and publish against a registry with Bearer auth whose token server
// fails: it answers JSON that does not parse, a token that is empty, server
// errors that go away or not, hangs up, or is not running at all. Each
// failure must come out as a clear error naming the token request, leave no
// installation, tag, lock entry or temporary layer behind, and never show the
// password.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/install_support.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kNs[] = "tokenfaults";

RegistryHarness& Bearer() { return RegistryHarness::Shared({.auth = RegistryOptions::Auth::kBearer}); }

class TokenFaultTest : public ::testing::Test {
 protected:
  explicit TokenFaultTest(RegistryHarness& h) : h_(h), box_(h_, kNs) {
    tmp_ = box_.root() + "/tmp";
    fs::create_directories(tmp_);
    box_.env()["TMPDIR"] = tmp_;
  }
  TokenFaultTest() : TokenFaultTest(Bearer()) {}
  void SetUp() override { h_.ClearTokenFaults(); }
  void TearDown() override { h_.ClearTokenFaults(); }

  // The failure names the token request and its cause, shows no password,
  // and leaves nothing installed.
  void ExpectCleanInstallFailure(const ProcessResult& r, const std::string& name, const std::string& cause) {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::string last = LastLine(r.err);
    EXPECT_TRUE(last.starts_with("failed to pull artifact: ")) << r.err;
    // A transport failure names the request as Go's client does ("Get").
    EXPECT_TRUE(last.find("GET \"https://" + h_.token_host() + "/token?") != std::string::npos ||
                last.find("Get \"https://" + h_.token_host() + "/token?") != std::string::npos)
        << r.err;
    EXPECT_NE(last.find(cause), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("   ✗ Install failed: " + last + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(h_.password()), std::string::npos);
    EXPECT_EQ(r.err.find(h_.password()), std::string::npos);
    EXPECT_EQ(TreeOf(box_.Path("skills/" + name)), std::vector<std::string>{});
    EXPECT_EQ(TreeOf(tmp_), std::vector<std::string>{});
    EXPECT_EQ(box_.Lock(), "");
  }
  std::vector<int> TokenStatuses() const {
    std::vector<int> out;
    for (const TokenRequest& t : h_.TokenLog()) out.push_back(t.status);
    return out;
  }

  RegistryHarness& h_;
  VexSandbox box_;
  std::string tmp_;
};

TEST_F(TokenFaultTest, BrokenTokenAnswersFailTheInstallCleanly) {
  const std::string name = "tf-broken";
  PushSkill(h_, kNs, name, "1.0.0", box_.root());
  struct Case {
    std::string fault;
    std::string cause;
  };
  const Case cases[] = {
      {"status=200&body=%7B%22token%22%3A%22abc", ": failed to decode response: "},
      {"status=200&body=%3Chtml%3Eoops%3C%2Fhtml%3E", ": failed to decode response: "},
      {"status=200&body=%5B%5D", ": failed to decode response: token response is not a JSON object"},
      {"status=200&body=%7B%7D", ": empty token returned"},
      {"status=200&body=%7B%22token%22%3A%22%22%2C%22access_token%22%3A%22%22%7D", ": empty token returned"},
      {"status=200&body=%7B%22token%22%3A42%7D", ": failed to decode response: member token is not a string"},
      {"status=500", ": response status code 500"},
      {"drop=1", "/token?scope=repository%3Atokenfaults%2Ftf-broken%3Apull&service=harness-registry\": EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    h_.ClearTokenFaults();
    h_.SetTokenFault(c.fault + "&count=-1");
    ProcessResult r = box_.Run({"install", name, "--version", "1.0.0"});
    ExpectCleanInstallFailure(r, name, c.cause);
    fs::remove_all(box_.Path("skills"));
  }
  h_.ClearTokenFaults();
  ProcessResult ok = box_.Run({"install", name, "--version", "1.0.0", "--quiet"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ReadOr(box_.Path("skills/" + name + "/scripts/run.sh")), "#!/bin/sh\necho 1.0.0\n");
}

TEST_F(TokenFaultTest, PassingTokenServerErrorsAreRiddenOut) {
  const std::string name = "tf-flaky";
  PushSkill(h_, kNs, name, "1.0.0", box_.root());
  h_.ResetTokenLog();
  h_.SetTokenFault("status=503&count=2");
  ProcessResult r = box_.Run({"install", name, "--version", "1.0.0", "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(TokenStatuses(), (std::vector<int>{503, 503, 200}));
  EXPECT_EQ(ReadOr(box_.Path("skills/" + name + "/SKILL.md")).substr(0, 4), "---\n");
}

TEST_F(TokenFaultTest, PublishWithoutAUsableTokenTagsNothing) {
  const std::string name = "tf-publish";
  WriteTestFile(box_.Path(name + "/SKILL.md"),
                "---\nname: " + name + "\ndescription: Token faults\nversion: 1.0.0\n---\n# x\n");
  h_.SetTokenFault("status=200&count=-1&body=%7B%22token%22%3A%22%22%7D");
  ProcessResult r = box_.Run({"publish", "--dir", name, "--version", "1.0.0"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::string last = LastLine(r.err);
  EXPECT_TRUE(last.starts_with("failed to push to registry: ")) << r.err;
  EXPECT_NE(last.find("GET \"https://" + h_.token_host() + "/token?"), std::string::npos) << r.err;
  EXPECT_NE(last.find(": empty token returned"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(h_.password()), std::string::npos);
  EXPECT_EQ(TreeOf(tmp_), std::vector<std::string>{});
  h_.ClearTokenFaults();
  ProcessResult tags = h_.Skopeo({"list-tags", h_.DockerRef(std::string(kNs) + "/" + name)});
  EXPECT_NE(tags.exit_code, 0) << tags.out;  // the repository was never made
}

// A private instance, since its token server is stopped for good. Listed
// first among the bases so it is made before the fixture that uses it.
struct PrivateBearer {
  std::unique_ptr<RegistryHarness> harness = RegistryHarness::Start({.auth = RegistryOptions::Auth::kBearer});
};

class TokenServerDownTest : private PrivateBearer, public TokenFaultTest {
 protected:
  TokenServerDownTest() : TokenFaultTest(*harness) {}
  void SetUp() override {}
  void TearDown() override {}
};

TEST_F(TokenServerDownTest, InstallFailsWithTheConnectionError) {
  const std::string name = "tf-down";
  PushSkill(h_, kNs, name, "1.0.0", box_.root());
  h_.StopTokenServer();
  ProcessResult r = box_.Run({"install", name, "--version", "1.0.0"});
  ExpectCleanInstallFailure(r, name, "connect: connection refused");
  ProcessResult listed = box_.Run({"install", name});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_NE(LastLine(listed.err).find("connect: connection refused"), std::string::npos) << listed.err;
  EXPECT_FALSE(fs::exists(box_.Path("skills/" + name + "/SKILL.md")));
}

}  // namespace
}  // namespace vex::testing
