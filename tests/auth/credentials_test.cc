// Which credentials go to which registry, as a table: where the user name
// and password came from, which registry is configured and which one asks.
#include "auth/credentials.h"

#include <gtest/gtest.h>

namespace vex::auth {
namespace {

constexpr char kFlag[] = "command line flag";
constexpr char kEnv[] = "environment variable REGISTRY_PASSWORD";
constexpr char kFile[] = "config instance \"work\"";

// A resolver whose current instance "work" names `instance_registry`.
ParamResolver ResolverWith(const std::string& instance_registry) {
  MultiInstanceConfig config;
  config.current = "work";
  config.instances["work"] = InstanceConfig{.registry = instance_registry};
  return ParamResolver(config, "work");
}

TEST(CredentialScopeTest, CredentialsGoOnlyWhereTheyAreFor) {
  struct Case {
    std::string label;
    std::string instance_registry;  // the current instance's
    std::string configured;         // the resolved registry
    std::string user_source, password_source;
    std::string asking;  // the registry that gets them, or not
    bool sent;
  } cases[] = {
      {"flag credentials, the configured registry", "", "a.example", kFlag, kFlag, "a.example", true},
      {"environment credentials, the configured registry", "", "a.example", kEnv, kEnv, "a.example", true},
      {"flag credentials, another registry", "", "a.example", kFlag, kFlag, "evil.example", false},
      {"flag credentials, no registry configured", "", "", kFlag, kFlag, "evil.example", false},
      {"instance credentials, its registry", "a.example", "a.example", kFile, kFile, "a.example", true},
      {"instance credentials, a flag's registry", "a.example", "b.example", kFile, kFile, "b.example", false},
      {"instance credentials, its registry while a flag names another", "a.example", "b.example", kFile,
       kFile, "a.example", true},
      {"instance credentials, an instance without a registry", "", "b.example", kFile, kFile, "b.example",
       false},
      {"flag user, instance password, a flag's registry", "a.example", "b.example", kFlag, kFile, "b.example",
       false},
      {"pasted instance registry", "https://A.example:443/", "a.example", kFile, kFile, "a.example", true},
      {"default port", "", "a.example:443", kFlag, kFlag, "A.EXAMPLE", true},
      {"another port", "", "a.example:5000", kFlag, kFlag, "a.example", false},
  };
  for (const Case& c : cases) {
    const ResolvedParams params{.registry = c.configured, .username = "u", .password = "p"};
    const SourceMap sources{{"username", c.user_source}, {"password", c.password_source}};
    const CredentialScope scope = CredentialScope::Of(ResolverWith(c.instance_registry), params, sources);
    const Credentials got = scope.For(c.asking);
    EXPECT_EQ(got.username, c.sent ? "u" : "") << c.label;
    EXPECT_EQ(got.password, c.sent ? "p" : "") << c.label;
    EXPECT_EQ(scope.Withheld(c.asking, "X").empty(), c.sent) << c.label;
  }
}

TEST(CredentialScopeTest, WithheldSaysWhyAndWhatToDo) {
  const SourceMap from_file{{"username", kFile}, {"password", kFile}};
  const SourceMap from_flags{{"username", kFlag}, {"password", kFlag}};
  const ResolvedParams to_b{.registry = "b.example", .username = "u", .password = "p"};
  const ResolvedParams to_none{.username = "u", .password = "p"};
  EXPECT_EQ(
      CredentialScope::Of(ResolverWith("a.example"), to_b, from_file).Withheld("b.example", "X"),
      "the credentials of config instance \"work\" are sent only to its registry \"a.example\"; give the "
      "credentials for \"b.example\" with --username and --password, or REGISTRY_USERNAME and "
      "REGISTRY_PASSWORD");
  EXPECT_EQ(
      CredentialScope::Of(ResolverWith(""), to_b, from_file).Withheld("b.example", "X"),
      "the credentials of config instance \"work\" are sent only to its registry, and it names none; give "
      "the credentials for \"b.example\" with --username and --password, or REGISTRY_USERNAME and "
      "REGISTRY_PASSWORD");
  EXPECT_EQ(CredentialScope::Of(ResolverWith(""), to_b, from_flags).Withheld("evil.example", "X or Y"),
            "credentials are sent only to the configured registry \"b.example\"; to send them to "
            "\"evil.example\", name it with X or Y");
  EXPECT_EQ(CredentialScope::Of(ResolverWith(""), to_none, from_flags).Withheld("evil.example", "X"),
            "credentials are sent only to the configured registry, and none is configured; to send them to "
            "\"evil.example\", name it with X");
  // No credentials given: nothing is withheld.
  EXPECT_EQ(
      CredentialScope::Of(ResolverWith(""), ResolvedParams{}, SourceMap{}).Withheld("evil.example", "X"), "");
}

}  // namespace
}  // namespace vex::auth
