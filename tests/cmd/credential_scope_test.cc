// Which credentials go to which registry, through the built binary against
// the real registry with Basic auth: the fault proxy in front of it is one
// registry (its log shows each request's Authorization scheme) and the
// registry itself, past the proxy, another. A registry only a cloned lock
// file names gets no credentials; those of a configuration instance go only
// to that instance's registry; where the registry is configured, every
// command works as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/team_support.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

// The requests the proxy saw that carried credentials.
int RequestsWithCredentials(const RegistryHarness& h) {
  int n = 0;
  for (const ProxyRequest& r : h.ProxyLog()) n += r.authorization.empty() ? 0 : 1;
  return n;
}

// A configuration file whose current instance "w" holds the harness's
// credentials for `registry`.
void WriteConfig(const VexSandbox& box, const RegistryHarness& h, const std::string& registry) {
  const nlohmann::json config = {{"current", "w"},
                                 {"instances",
                                  {{"w",
                                    {{"registry", registry},
                                     {"namespace", "skills"},
                                     {"username", h.username()},
                                     {"password", h.password()}}}}}};
  WriteTestFile(box.root() + "/home/.vex-skill/config.json", config.dump(), 0600);
}

// A lock file that names the proxy, from a clone, and no registry
// configured: update asks the registry without credentials, and when it
// asks for them, says why none were sent and what to do.
TEST(CredentialScopeTest, RegistryOnlyTheLockNamesGetsNoCredentials) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox me(h);
  const std::string name = "cred-lock-only";
  Publish(me, MakeSource(me.root(), name, "1.0.0"), name, "1.0.0");
  Install(me, {name});

  VexSandbox mate(h);
  CopyLock(me, mate);
  mate.env()["VEX_SKILL_REGISTRY"] = std::nullopt;
  const std::string error = "   ✗ ✗ " + name + ": registry \"" + h.host() +
                            "\" asks for credentials; none were sent: credentials are sent only to the "
                            "configured registry, and none is configured; to send them to \"" +
                            h.host() +
                            "\", name it with VEX_SKILL_REGISTRY or the configuration file's "
                            "current instance\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update", "--all"}, {"update", name, "--check-only"}}) {
    h.ResetProxy();
    ProcessResult r = mate.Run(args);
    EXPECT_EQ(r.exit_code, 1) << args[1] << ": " << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, error)) << args[1] << ": " << r.err;
    EXPECT_GE(h.ProxyLog().size(), 1u) << args[1];
    EXPECT_EQ(RequestsWithCredentials(h), 0) << args[1];
  }

  // Named in the environment, the same registry gets them.
  mate.env()["VEX_SKILL_REGISTRY"] = h.host();
  h.ResetProxy();
  ProcessResult named = mate.Run({"update", "--all", "--check-only"});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_TRUE(Contains(named.out, "   ✓ ✓ " + name + ": already up to date\n")) << named.out;
  EXPECT_GE(RequestsWithCredentials(h), 1);
}

// The current instance holds the credentials of the registry itself; a
// command told to use the proxy (by --registry, a reference,
// VEX_SKILL_REGISTRY) fails before any request, naming both; told nothing,
// it uses the instance's registry with them, as before.
TEST(CredentialScopeTest, CredentialsOfAnInstanceGoOnlyToItsRegistry) {
  RegistryHarness& h = TeamRegistry();
  VexSandbox me(h);
  const std::string name = "cred-instance";
  const std::string source = MakeSource(me.root(), name, "1.0.0");
  Publish(me, source, name, "1.0.0");
  Install(me, {name});

  VexSandbox mate(h);
  WriteConfig(mate, h, h.registry_host());
  CopyLock(me, mate);
  for (const char* variable :
       {"VEX_SKILL_REGISTRY", "VEX_SKILL_NAMESPACE", "REGISTRY_USERNAME", "REGISTRY_PASSWORD"}) {
    mate.env()[variable] = std::nullopt;
  }
  const std::string error = "the credentials of config instance \"w\" are sent only to its registry \"" +
                            h.registry_host() + "\"; give the credentials for \"" + h.host() +
                            "\" with --username and --password, or REGISTRY_USERNAME and REGISTRY_PASSWORD";
  struct Case {
    std::vector<std::string> args;
    bool by_environment;  // VEX_SKILL_REGISTRY names the proxy
  } cases[] = {
      {{"install", name, "-r", h.host()}, false},
      {{"install", h.host() + "/skills/" + name + ":1.0.0"}, false},
      {{"publish", "--dir", source, "--name", name, "--version", "1.0.1", "-r", h.host()}, false},
      {{"restore", "-r", h.host()}, false},
      {{"verify", "-r", h.host()}, false},
      {{"update", "--all"}, true},
      {{"install", name}, true},
  };
  for (const Case& c : cases) {
    if (c.by_environment) mate.env()["VEX_SKILL_REGISTRY"] = h.host();
    h.ResetProxy();
    ProcessResult r = mate.Run(c.args);
    mate.env()["VEX_SKILL_REGISTRY"] = std::nullopt;
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.args[1] << ": " << r.out << r.err;
    EXPECT_EQ(LastLine(r.err), error) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(h.ProxyLog().size(), 0u) << c.args[0] << " " << c.args[1];
  }
  EXPECT_FALSE(fs::exists(mate.Path("skills")));

  // The instance's own registry: the lock's entry names another one, so
  // restore refuses it unasked, and install from the instance works.
  ProcessResult installed = mate.Run({"install", name, "--force", "-q"});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(EntryOf(mate, name)["registry"], h.registry_host());
  ProcessResult verified = mate.Run({"verify", name});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_EQ(h.ProxyLog().size(), 0u);
}

}  // namespace
}  // namespace vex::testing
