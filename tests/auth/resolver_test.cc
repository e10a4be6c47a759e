#include "auth/resolver.h"

#include <gtest/gtest.h>

#include <sstream>

#include "auth/env_guard.h"
#include "base/files.h"
#include "support/process.h"

namespace vex::auth {
namespace {

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("vex-resolver-test-");
    ASSERT_TRUE(dir.ok());
    home_.emplace(std::move(dir).value());
    env_.Set("HOME", home_->path());
    for (const char* v : {kEnvRegistry, kEnvNamespace, kEnvUsername, kEnvPassword}) env_.Unset(v);
  }
  void WriteConfig(const std::string& content) {
    testing::WriteTestFile(home_->path() + "/.vex-skill/config.json", content, 0600);
  }
  ParamResolver Resolver() {
    auto r = NewParamResolver();
    EXPECT_TRUE(r.ok()) << r.status().message();
    return std::move(r).value();
  }

  EnvGuard env_;
  std::optional<base::TempDir> home_;
};

constexpr char kWorkConfig[] = R"({"current": "work", "instances": {"work": {
  "registry": "file.example.com", "namespace": "file-ns", "username": "fileuser", "password": "filepass"}}})";

TEST_F(ResolverTest, PrecedenceFlagThenEnvironmentThenFile) {
  WriteConfig(kWorkConfig);
  env_.Set(kEnvRegistry, "env.example.com");
  env_.Set(kEnvNamespace, "env-ns");
  env_.Set(kEnvUsername, "");  // empty counts as unset
  auto [params, sources] = Resolver().ResolveAll("flag.example.com", "", "", "");
  EXPECT_EQ(params.registry, "flag.example.com");
  EXPECT_EQ(params.namespace_, "env-ns");
  EXPECT_EQ(params.username, "fileuser");
  EXPECT_EQ(params.password, "filepass");
  EXPECT_EQ(sources, (SourceMap{{"registry", "command line flag"},
                                {"namespace", "environment variable VEX_SKILL_NAMESPACE"},
                                {"username", "config instance \"work\""},
                                {"password", "config instance \"work\""}}));
}

TEST_F(ResolverTest, NothingResolvedLeavesNoSource) {
  auto [params, sources] = Resolver().ResolveAll("", "", "", "");
  EXPECT_EQ(params.registry, "");
  EXPECT_EQ(params.password, "");
  EXPECT_TRUE(sources.empty());
}

TEST_F(ResolverTest, DanglingOrNullCurrentInstanceSuppliesNothing) {
  for (const char* content : {R"({"current": "gone", "instances": {"work": {"registry": "r"}}})",
                              R"({"current": "work", "instances": {"work": null}})",
                              R"({"instances": {"work": {"registry": "r"}}})"}) {
    WriteConfig(content);
    env_.Set(kEnvPassword, "envpass");
    ParamResolver resolver = Resolver();
    auto [params, sources] = resolver.ResolveAll("", "", "", "");
    EXPECT_EQ(params.registry, "") << content;
    EXPECT_EQ(params.password, "envpass");
    EXPECT_EQ(sources, (SourceMap{{"password", "environment variable REGISTRY_PASSWORD"}}));
    EXPECT_EQ(resolver.getConfigField("registry"), "");
  }
}

TEST_F(ResolverTest, ResolveParamAndConfigFields) {
  WriteConfig(kWorkConfig);
  ParamResolver resolver = Resolver();
  EXPECT_EQ(resolver.getConfigField("namespace"), "file-ns");
  EXPECT_EQ(resolver.getConfigField("other"), "");
  ResolvedParam p = resolver.ResolveParam("", "", "registry");
  EXPECT_EQ(p.value, "file.example.com");
  EXPECT_EQ(p.source, "config instance \"work\"");
  p = resolver.ResolveParam("", "", "");
  EXPECT_EQ(p.value, "");
  EXPECT_EQ(p.source, "");
}

TEST_F(ResolverTest, BrokenConfigFailsConstruction) {
  WriteConfig("{not json");
  auto r = NewParamResolver();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("failed to load config: failed to parse config file: ", 0), 0u)
      << r.status().message();
}

TEST_F(ResolverTest, HintsOnlyForFileValuesWithMasking) {
  WriteConfig(kWorkConfig);
  auto [params, sources] = Resolver().ResolveAll("", "", "", "");
  std::ostringstream out;
  PrintAllHints(out, params, sources);
  EXPECT_EQ(out.str(),
            "Using registry \"file.example.com\" from config instance \"work\"\n"
            "Using namespace \"file-ns\" from config instance \"work\"\n"
            "Using username \"file****\" from config instance \"work\"\n"
            "Using password \"****\" from config instance \"work\"\n");
}

TEST_F(ResolverTest, NoHintsForFlagsAndEnvironment) {
  WriteConfig(kWorkConfig);
  env_.Set(kEnvPassword, "secret");
  auto [params, sources] = Resolver().ResolveAll("r", "n", "u", "");
  std::ostringstream out;
  PrintAllHints(out, params, sources);
  EXPECT_EQ(out.str(), "");
}

TEST(PrintResolveHintTest, PrintsOnlyForConfigSources) {
  std::ostringstream out;
  PrintResolveHint(out, "registry", "r", "");
  PrintResolveHint(out, "registry", "r", "command line flag");
  PrintResolveHint(out, "registry", "r", "environment variable VEX_SKILL_REGISTRY");
  EXPECT_EQ(out.str(), "");
  PrintResolveHint(out, "namespace", "ns", "config instance \"work\"");
  EXPECT_EQ(out.str(), "Using namespace \"ns\" from config instance \"work\"\n");
}

TEST(PrintAllHintsTest, MissingSourceCountsAsEmpty) {
  ResolvedParams params{"r", "n", "user", "p"};
  std::ostringstream out;
  PrintAllHints(out, params, SourceMap{{"username", "config instance \"x\""}});
  EXPECT_EQ(out.str(), "Using username \"****\" from config instance \"x\"\n");
}

TEST(MaskCredentialTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "****"},
      {"a", "****"},
      {"abcd", "****"},
      {"abcde", "abcd****"},
      {"alice@example.com", "alic****"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9****"},  // bytes, not characters
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskCredential(in), want) << in;
}

}  // namespace
}  // namespace vex::auth
