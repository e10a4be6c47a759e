// Passwords never reach the output. Every registry command runs with the
// right and with a wrong password, given by flag, by environment and by the
// configuration file, against registries with Basic and with Bearer auth;
// stdout and stderr of each run must not hold either password. Beyond these
// cases, RunVex checks every run of the binary in the whole suite for the
// harness's passwords.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/install_support.h"

namespace vex::testing {
namespace {

constexpr char kWrongPassword[] = "Wr0ng-pa55word-7f3c91";

enum class Source { kFlag, kEnv, kConfig };

struct Case {
  const char* label;
  RegistryOptions::Auth auth;
  Source source;
};

std::string Label(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class SecretsScanTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    RegistryOptions options;
    options.auth = GetParam().auth;
    harness_ = &RegistryHarness::Shared(options);
    box_ = std::make_unique<VexSandbox>(*harness_, "secrets");
    source_ = box_->root() + "/source";
    WriteTestFile(source_ + "/SKILL.md",
                  "---\nname: secret-skill\ndescription: Holds no secret\n---\n# Skill\n");
  }

  // Places `user` and `password` where the case's source says, and nowhere else.
  std::vector<std::string> Credentials(const std::string& user, const std::string& password) {
    auto& env = box_->env();
    env["REGISTRY_USERNAME"] = std::nullopt;
    env["REGISTRY_PASSWORD"] = std::nullopt;
    std::filesystem::remove_all(box_->root() + "/home/.vex-skill");
    switch (GetParam().source) {
      case Source::kFlag: return {"-u", user, "-p", password};
      case Source::kEnv:
        env["REGISTRY_USERNAME"] = user;
        env["REGISTRY_PASSWORD"] = password;
        return {};
      case Source::kConfig:
        // An instance's credentials are for its own registry only.
        WriteTestFile(box_->root() + "/home/.vex-skill/config.json",
                      "{\"current\": \"test\", \"instances\": {\"test\": {\"registry\": \"" +
                          harness_->host() + "\", \"username\": \"" + user + "\", \"password\": \"" +
                          password + "\"}}}",
                      0600);
        return {};
    }
    return {};
  }

  ProcessResult Run(std::vector<std::string> args, const std::string& password,
                    const std::string& user = "") {
    std::vector<std::string> creds = Credentials(user.empty() ? harness_->username() : user, password);
    args.insert(args.end(), creds.begin(), creds.end());
    ProcessResult r = box_->Run(args);
    std::string shown = args[0];
    for (const std::string& secret : {harness_->password(), std::string(kWrongPassword)}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << shown << " printed a password on stdout:\n"
                                                       << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << shown << " printed a password on stderr:\n"
                                                       << r.err;
    }
    return r;
  }

  std::string Name(const std::string& suffix) const {
    std::string name = std::string("sec-") + GetParam().label + "-" + suffix;
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
  }

  RegistryHarness* harness_ = nullptr;
  std::unique_ptr<VexSandbox> box_;
  std::string source_;
};

TEST_P(SecretsScanTest, RightPassword) {
  const std::string right = harness_->password();
  const std::string name = Name("ok");
  ProcessResult dry =
      Run({"publish", "--dir", source_, "--name", name, "--version", "1.0.0", "--dry-run"}, right);
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  ProcessResult pub = Run({"publish", "--dir", source_, "--name", name, "--version", "1.0.0"}, right);
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  ProcessResult inst = Run({"install", name}, right);
  ASSERT_EQ(inst.exit_code, 0) << inst.err;
  ProcessResult again = Run({"install", name, "--force"}, right);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  ProcessResult check = Run({"update", "--all", "--check-only"}, right);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  ProcessResult upd = Run({"update", name}, right);
  EXPECT_EQ(upd.exit_code, 0) << upd.err;
  EXPECT_EQ(box_->Lock().find(right), std::string::npos) << box_->Lock();
}

TEST_P(SecretsScanTest, WrongPassword) {
  const std::string name = Name("bad");
  ProcessResult pub =
      Run({"publish", "--dir", source_, "--name", name, "--version", "1.0.0"}, kWrongPassword);
  EXPECT_NE(pub.exit_code, 0) << pub.out;
  // A skill that exists, so that install and update fail on the credentials.
  ProcessResult good =
      Run({"publish", "--dir", source_, "--name", name, "--version", "1.0.0", "-q"}, harness_->password());
  ASSERT_EQ(good.exit_code, 0) << good.err;
  ProcessResult inst = Run({"install", name}, kWrongPassword);
  EXPECT_NE(inst.exit_code, 0) << inst.out;
  ASSERT_EQ(Run({"install", name, "-q"}, harness_->password()).exit_code, 0);
  Run({"install", name, "--force"}, kWrongPassword);
  Run({"update", name}, kWrongPassword);
  Run({"update", "--all", "--check-only"}, kWrongPassword);
}

// The right password under a user the registry does not know.
TEST_P(SecretsScanTest, WrongUser) {
  ProcessResult r = Run({"publish", "--dir", source_, "--name", Name("user"), "--version", "1.0.0"},
                        harness_->password(), "nobody");
  EXPECT_NE(r.exit_code, 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SecretsScanTest,
    ::testing::Values(Case{"basic_flag", RegistryOptions::Auth::kBasic, Source::kFlag},
                      Case{"basic_env", RegistryOptions::Auth::kBasic, Source::kEnv},
                      Case{"basic_config", RegistryOptions::Auth::kBasic, Source::kConfig},
                      Case{"bearer_flag", RegistryOptions::Auth::kBearer, Source::kFlag},
                      Case{"bearer_env", RegistryOptions::Auth::kBearer, Source::kEnv},
                      Case{"bearer_config", RegistryOptions::Auth::kBearer, Source::kConfig}),
    Label);

// The suite-wide check itself: a run that prints a registered secret fails.
void RunPrintingASecret() {
  RegisterSecret("not-a-real-password-7f3a");
  RunVex({"validate", "--directory", "/nonexistent/not-a-real-password-7f3a"});
}

TEST(SecretOutputCheckTest, FailsARunThatPrintsASecret) {
  EXPECT_NONFATAL_FAILURE(RunPrintingASecret(), "vex-skill validate printed a password on stderr");
}

}  // namespace
}  // namespace vex::testing
