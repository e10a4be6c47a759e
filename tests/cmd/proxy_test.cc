// The built binary behind a real forward proxy (squid): publish, install and
// update reach a registry whose name only the proxy resolves, with Basic and
// Bearer registry auth (the token realm also through the proxy) and with
// proxy credentials in the proxy URL; no-proxy lists send requests around
// the proxy; a proxy that refuses the tunnel, demands authentication or is
// not there gives an error naming the proxy and its answer, sent once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/install_support.h"
#include "support/loopback.h"
#include "support/squid_proxy.h"

namespace vex::testing {
namespace {

using Auth = RegistryOptions::Auth;

RegistryHarness& Named(Auth auth) {
  return RegistryHarness::Shared({.auth = auth, .host_name = kProxyOnlyName});
}

// A repository name of the running test's own.
std::string TestName(const std::string& suffix = "") {
  std::string name =
      std::string("px-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
  for (char& c : name)
    c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
  return name;
}

std::string PortOf(const std::string& host) { return host.substr(host.rfind(':') + 1); }

// Writes a skill at <box>/src/<name>; returns the publish arguments for it at `version`.
std::vector<std::string> Publish(const VexSandbox& box, const std::string& name, const std::string& version) {
  std::string dir = "src/" + name;
  WriteTestFile(box.Path(dir + "/SKILL.md"),
                "---\nname: " + name + "\ndescription: A skill behind a proxy\nversion: " + version +
                    "\n---\n# " + name + "\n");
  WriteTestFile(box.Path(dir + "/notes.txt"), "version " + version + "\n");
  return {"publish", "--dir", dir, "--version", version};
}

// The last line of standard error, the error alone.
std::string LastErrorLine(const ProcessResult& r) {
  std::string err = r.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  return err.substr(err.rfind('\n') + 1);
}

// ---------------------------------------------------------------------------
// Round trips through the proxy.

struct RoundTrip {
  const char* label;
  Auth auth;
  bool proxy_auth;       // the proxy demands Basic credentials, given in the URL
  const char* variable;  // which variable names the proxy
};

class ProxyRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ProxyRoundTripTest, PublishInstallAndUpdateGoThroughTheProxy) {
  const RoundTrip& c = GetParam();
  RegistryHarness& h = Named(c.auth);
  SquidProxy& proxy = SquidProxy::Shared({.basic_auth = c.proxy_auth});
  VexSandbox box(h);
  box.env()[c.variable] =
      c.proxy_auth ? proxy.UrlWithCredentials(proxy.username(), proxy.password()) : proxy.Url();
  const std::string name = std::string("px-trip-") + c.label;
  proxy.ResetLog();

  ProcessResult pub = box.Run(Publish(box, name, "1.0.0"));
  ASSERT_EQ(pub.exit_code, 0) << pub.out << pub.err;
  EXPECT_NE(pub.out.find("Successfully published"), std::string::npos) << pub.out;

  ProcessResult inst = box.Run({"install", name});
  ASSERT_EQ(inst.exit_code, 0) << inst.out << inst.err;
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/notes.txt")), "version 1.0.0\n");

  ASSERT_EQ(box.Run(Publish(box, name, "1.1.0")).exit_code, 0);
  ProcessResult upd = box.Run({"update", "--all"});
  ASSERT_EQ(upd.exit_code, 0) << upd.out << upd.err;
  EXPECT_NE(upd.out.find(name + ": 1.0.0 → 1.1.0 (available)"), std::string::npos) << upd.out;
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/notes.txt")), "version 1.1.0\n");
  nlohmann::json lock = nlohmann::json::parse(box.Lock());
  ASSERT_EQ(lock["skills"].size(), 1u);
  EXPECT_EQ(lock["skills"][0]["registry"], h.host());
  EXPECT_EQ(lock["skills"][0]["version"], "1.1.0");

  // Every request went through a tunnel: to the registry and, for Bearer, to
  // its token service, both under the name only the proxy knows.
  std::vector<SquidRequest> log = proxy.AccessLog();
  ASSERT_FALSE(log.empty());
  std::map<std::string, int> tunnels;
  for (const SquidRequest& r : log) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.result + "/" + std::to_string(r.status), "TCP_TUNNEL/200") << r.target;
    EXPECT_EQ(r.user, c.proxy_auth ? proxy.username() : "");
    ++tunnels[r.target];
  }
  EXPECT_GT(tunnels[h.host()], 0);
  if (c.auth == Auth::kBearer) {
    EXPECT_GT(tunnels[std::string(kProxyOnlyName) + ":" + PortOf(h.token_host())], 0);
    EXPECT_EQ(tunnels.size(), 2u);
  } else {
    EXPECT_EQ(tunnels.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyRoundTripTest,
                         ::testing::Values(RoundTrip{"basic", Auth::kBasic, false, "https_proxy"},
                                           RoundTrip{"basic-proxy-auth", Auth::kBasic, true, "HTTPS_PROXY"},
                                           RoundTrip{"bearer", Auth::kBearer, false, "HTTPS_PROXY"},
                                           RoundTrip{"bearer-proxy-auth", Auth::kBearer, true,
                                                     "https_proxy"}),
                         [](const auto& param_info) {
                           std::string label = param_info.param.label;
                           std::replace(label.begin(), label.end(), '-', '_');
                           return label;
                         });

// ---------------------------------------------------------------------------
// No-proxy lists.

TEST(ProxyBypassTest, NoProxyListsDecideWhichRequestsAvoidTheProxy) {
  RegistryHarness& h = Named(Auth::kBasic);
  SquidProxy& proxy = SquidProxy::Shared();
  const std::string name = TestName();
  const std::string port = PortOf(h.host());
  {
    VexSandbox box(h);
    box.env()["https_proxy"] = proxy.Url();
    ASSERT_EQ(box.Run(Publish(box, name, "1.0.0")).exit_code, 0);
  }
  struct Case {
    std::string variable, value;
    bool bypass;  // direct, where nothing resolves the name: "no such host"
  };
  const Case cases[] = {
      {"NO_PROXY", "registry.test", true},
      {"no_proxy", "registry.test", true},
      {"NO_PROXY", "REGISTRY.TEST", true},
      {"NO_PROXY", "example.com, .test", true},
      {"NO_PROXY", "example.com,test", true},
      {"no_proxy", "*.test", true},
      {"NO_PROXY", "*", true},
      {"NO_PROXY", "registry.test:" + port, true},
      {"NO_PROXY", "registry.test:1", false},
      {"NO_PROXY", "istry.test,registry.test.example,registry,127.0.0.1,localhost,::1", false},
      {"no_proxy", "10.0.0.0/8", false},
      {"NO_PROXY", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    VexSandbox box(h);
    box.env()["https_proxy"] = proxy.Url();
    box.env()[c.variable] = c.value;
    proxy.ResetLog();
    ProcessResult r = box.Run({"install", name});
    std::vector<SquidRequest> log = proxy.AccessLog();
    if (c.bypass) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(LastErrorLine(r).ends_with(": dial tcp: lookup registry.test: no such host")) << r.err;
      EXPECT_TRUE(log.empty()) << log.size() << " requests reached the proxy";
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_FALSE(log.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// A proxy that will not carry the request.

TEST(ProxyRefusalTest, ErrorsNameTheProxyAndItsAnswer) {
  RegistryHarness& h = Named(Auth::kBasic);
  SquidProxy& open = SquidProxy::Shared();
  SquidProxy& guarded = SquidProxy::Shared({.basic_auth = true});
  const std::string port = PortOf(h.host());
  const std::string dead_port = std::to_string(FreeLoopbackPort());
  const std::string wrong_password = "wrong-proxy-pass@1";
  RegisterSecret(wrong_password);
  RegisterSecret(PercentEncode(wrong_password));
  struct Case {
    std::string label;
    SquidProxy* proxy;  // whose log shows the single CONNECT; nullptr: none listens
    std::string proxy_url;
    std::string registry;  // VEX_SKILL_REGISTRY
    std::string error;     // how the last line of standard error ends
  };
  const Case cases[] = {
      {"refused", &open, open.Url(), std::string(kRefusedName) + ":" + port,
       ": proxyconnect tcp: proxy " + open.address() + " refused CONNECT " + kRefusedName + ":" + port +
           ": 403 Forbidden"},
      {"no credentials", &guarded, guarded.Url(), h.host(),
       ": proxyconnect tcp: proxy " + guarded.address() + " refused CONNECT " + h.host() +
           ": 407 Proxy Authentication Required"},
      {"wrong password", &guarded, guarded.UrlWithCredentials(guarded.username(), wrong_password), h.host(),
       ": proxyconnect tcp: proxy " + guarded.address() + " refused CONNECT " + h.host() +
           ": 407 Proxy Authentication Required"},
      {"registry down behind the proxy", &open, open.Url(), std::string(kProxyOnlyName) + ":" + dead_port,
       ": proxyconnect tcp: proxy " + open.address() + " refused CONNECT " + kProxyOnlyName + ":" +
           dead_port + ": 503 Service Unavailable"},
      {"proxy not listening", nullptr, "http://127.0.0.1:" + dead_port, h.host(),
       ": proxyconnect tcp: dial tcp 127.0.0.1:" + dead_port + ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"install", "publish"}) {
      SCOPED_TRACE(c.label + std::string(", ") + command);
      VexSandbox box(h);
      box.env()["HTTPS_PROXY"] = c.proxy_url;
      box.env()["VEX_SKILL_REGISTRY"] = c.registry;
      if (c.proxy != nullptr) c.proxy->ResetLog();
      const std::string name = TestName("-" + std::string(command));
      const bool install = std::string(command) == "install";
      ProcessResult r =
          box.Run(install ? std::vector<std::string>{"install", name} : Publish(box, name, "1.0.0"));
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(LastErrorLine(r).ends_with(c.error)) << r.err;
      // Not retried: a refusal is neither a time-out nor the registry's
      // answer. (install's first request is its tag listing, alone; publish
      // starts with several requests at once.)
      if (c.proxy == nullptr || !install) continue;
      std::vector<SquidRequest> log = c.proxy->AccessLog();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].method, "CONNECT");
    }
  }
}

// ---------------------------------------------------------------------------
// An https:// proxy: the tool speaks TLS to the proxy itself and verifies it
// against the same trust as registries.

TEST(ProxyTlsTest, HttpsProxyIsVerifiedLikeARegistry) {
  RegistryHarness& h = Named(Auth::kBasic);
  SquidProxy& proxy = SquidProxy::Shared({.basic_auth = true, .tls = true});
  VexSandbox box(h);
  box.env()["HTTPS_PROXY"] = proxy.UrlWithCredentials(proxy.username(), proxy.password());
  WriteTestFile(box.Path("bundle.pem"), ReadOr(h.ca_file()) + ReadOr(proxy.ca_file()));
  box.env()["SSL_CERT_FILE"] = box.Path("bundle.pem");
  const std::string name = TestName();
  proxy.ResetLog();
  ProcessResult pub = box.Run(Publish(box, name, "1.0.0"));
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  ProcessResult inst = box.Run({"install", name});
  ASSERT_EQ(inst.exit_code, 0) << inst.err;
  EXPECT_EQ(ReadOr(box.Path("skills/" + name + "/notes.txt")), "version 1.0.0\n");
  std::vector<SquidRequest> log = proxy.AccessLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].target, h.host());
  EXPECT_EQ(log[0].user, proxy.username());

  box.env()["SSL_CERT_FILE"] = h.ca_file();  // trusts the registry, not the proxy
  ProcessResult untrusted = box.Run({"install", name, "--force"});
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_TRUE(LastErrorLine(untrusted).ends_with(
      ": proxyconnect tcp: tls: failed to verify certificate: x509: certificate signed by unknown authority"))
      << untrusted.err;
}

}  // namespace
}  // namespace vex::testing
