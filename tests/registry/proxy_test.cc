// Proxy selection from the environment (which variable wins, how proxy URLs
// and no-proxy lists read), and the transport's behaviour with a scripted
// proxy on 127.0.0.1: the credentials it is sent, a proxy that hangs up or
// is slow to open the tunnel, a tunnel whose far end never speaks TLS.
#include "registry/proxy.h"

#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/env_guard.h"
#include "base/strings.h"
#include "registry/http_client.h"
#include "support/loopback.h"

namespace vex::registry {
namespace {

// ---------------------------------------------------------------------------
// Selection

EnvReader Env(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// "address (variable) url", or "direct", or "error: <message>".
std::string Choose(const std::string& url, const std::map<std::string, std::string>& vars) {
  auto got = ProxyFromEnvironment(url, Env(vars));
  if (!got.ok()) return "error: " + got.status().message();
  if (!got->has_value()) return "direct";
  const ProxyChoice& p = **got;
  return p.address + " (" + p.variable + ") " + p.url;
}

TEST(ProxySelectionTest, VariablesInOrder) {
  const std::string url = "https://registry.example.com/v2/";
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {{}, "direct"},
      {{{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}}, "direct"},  // https only
      {{{"HTTPS_PROXY", "http://upper:1"}}, "upper:1 (HTTPS_PROXY) http://upper:1"},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}},
       "lower:1 (https_proxy) http://lower:1"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"}}, "upper:1 (HTTPS_PROXY) http://upper:1"},
      {{{"ALL_PROXY", "http://all:1"}}, "all:1 (ALL_PROXY) http://all:1"},
      {{{"all_proxy", "http://all:1"}, {"HTTPS_PROXY", "http://upper:1"}},
       "upper:1 (HTTPS_PROXY) http://upper:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "registry.example.com"}}, "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "registry.example.com"}},
       "p:1 (HTTPS_PROXY) http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "example.com"}}, "direct"},
  };
  for (const Case& c : cases) {
    std::string vars;
    for (const auto& [k, v] : c.vars) vars += k + "=" + v + " ";
    EXPECT_EQ(Choose(url, c.vars), c.want) << vars;
  }
}

TEST(ProxySelectionTest, LoopbackHostsNeverUseAProxy) {
  for (const char* host : {"127.0.0.1:5000", "127.8.9.1", "localhost:5000", "LOCALHOST.", "[::1]:5000",
                           "[::ffff:127.0.0.1]:5000"}) {
    EXPECT_EQ(Choose(std::string("https://") + host + "/v2/", {{"HTTPS_PROXY", "http://p:1"}}), "direct")
        << host;
  }
  for (const char* host : {"128.0.0.1", "[::2]", "localhost.example.com", "[::ffff:10.0.0.1]"}) {
    EXPECT_NE(Choose(std::string("https://") + host + "/v2/", {{"HTTPS_PROXY", "http://p:1"}}), "direct")
        << host;
  }
}

TEST(ProxySelectionTest, ProxyURLs) {
  struct Case {
    std::string value, address, url;  // address empty: an error, whose message is in url
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "proxy.corp:3128", "http://proxy.corp:3128"},
      {"proxy.corp:3128", "proxy.corp:3128", "http://proxy.corp:3128"},
      {"  http://proxy.corp:3128/  ", "proxy.corp:3128", "http://proxy.corp:3128"},
      {"http://proxy.corp", "proxy.corp:80", "http://proxy.corp:80"},
      {"HTTPS://proxy.corp", "proxy.corp:443", "https://proxy.corp:443"},
      {"socks5h://proxy.corp", "proxy.corp:1080", "socks5h://proxy.corp:1080"},
      {"http://[fd00::1]:3128", "[fd00::1]:3128", "http://[fd00::1]:3128"},
      {"http://me:p%40ss@proxy.corp:3128", "proxy.corp:3128", "http://me:p%40ss@proxy.corp:3128"},
      {"http://me@proxy.corp:3128", "proxy.corp:3128", "http://me@proxy.corp:3128"},
      {"ftp://me:secret@proxy.corp", "", "invalid proxy URL in HTTPS_PROXY: unsupported scheme \"ftp\""},
      {"http://me:secret@proxy.corp:99999", "",
       "invalid proxy URL in HTTPS_PROXY: Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : cases) {
    auto got = ParseProxyURL(c.value, "HTTPS_PROXY");
    if (c.address.empty()) {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.status().message(), c.url);
      EXPECT_EQ(got.status().message().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.status().message();
    EXPECT_EQ(got->address, c.address) << c.value;
    EXPECT_EQ(got->url, c.url) << c.value;
  }
  auto with_password = ParseProxyURL("http://me:p%40ss%2541@proxy.corp:3128", "https_proxy");
  ASSERT_TRUE(with_password.ok());
  EXPECT_EQ(with_password->hostname, "proxy.corp");
  EXPECT_EQ(with_password->password, "p@ss%41");
  EXPECT_EQ(with_password->Scrub("a p%40ss%2541 b p@ss%41 c"), "a *** b *** c");
}

TEST(ProxySelectionTest, NoProxyLists) {
  struct Case {
    std::string list, host, port;
    bool direct;
  };
  const Case cases[] = {
      {"*", "anything.example", "443", true},
      {"registry.example.com", "registry.example.com", "443", true},
      {"Registry.Example.COM", "registry.example.com", "443", true},
      {"registry.example.com.", "registry.example.com", "443", true},
      {"registry.example.com", "registry.example.com.", "443", true},
      {"example.com", "registry.example.com", "443", true},
      {".example.com", "registry.example.com", "443", true},
      {".example.com", "example.com", "443", true},
      {"*.example.com", "a.b.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"registry.example.com", "example.com", "443", false},
      {"com.example", "registry.example.com", "443", false},
      {"a.example, b.example ,  c.example", "b.example", "443", true},
      {"a.example\tb.example", "b.example", "443", true},
      {",,  ,", "b.example", "443", false},
      {"*x", "x", "443", false},
      {"registry.example.com:5000", "registry.example.com", "5000", true},
      {"registry.example.com:5000", "registry.example.com", "443", false},
      {"10.1.2.3", "10.1.2.3", "443", true},
      {"10.1.2.3", "10.1.2.4", "443", false},
      {"10.1.2.3:5000", "10.1.2.3", "5000", true},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"10.0.0.0/8", "registry.example.com", "443", false},
      {"192.168.4.0/22", "192.168.7.255", "443", true},
      {"192.168.4.0/22", "192.168.8.0", "443", false},
      {"10.0.0.0/33", "10.0.0.1", "443", false},
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::/8", "fe00::1", "443", false},
      {"0:0::fd00:1", "::fd00:1", "443", true},
      {"[fd00::1]:5000", "fd00::1", "5000", true},
      {"[fd00::1]:5000", "fd00::1", "443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.direct) << c.list << " / " << c.host << ":" << c.port;
  }
  EXPECT_EQ(Choose("https://registry.example.com:5000/v2/",
                   {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "registry.example.com:5000"}}),
            "direct");
  EXPECT_EQ(Choose("https://registry.example.com/v2/",
                   {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "registry.example.com:443"}}),
            "direct");
  EXPECT_EQ(TunnelTarget("https://registry.example.com/v2/"), "registry.example.com:443");
  EXPECT_EQ(TunnelTarget("https://[fd00::1]:5000/v2/"), "[fd00::1]:5000");
}

// ---------------------------------------------------------------------------
// The transport through a scripted proxy

// What the scripted proxy does with each CONNECT.
struct Script {
  std::chrono::milliseconds delay{0};  // before answering
  std::string answer;                  // sent as is; empty: hang up
  bool hold = false;                   // after the answer, keep the connection open and silent
};

// A one-thread proxy on 127.0.0.1 that reads each request's head and
// follows the script; it records the heads it read.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(Script script) : script_(std::move(script)) {
    fd_ = testing::ListenOnLoopback(&port_);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int fd : held_) ::close(fd);
  }
  std::string Url(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  void Serve() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(head);
      }
      std::this_thread::sleep_for(script_.delay);
      if (!script_.answer.empty()) {
        ssize_t unused = ::send(c, script_.answer.data(), script_.answer.size(), MSG_NOSIGNAL);
        (void)unused;
      }
      if (script_.hold) {
        held_.push_back(c);
      } else {
        ::close(c);
      }
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<int> held_;  // only the serving thread touches it until the join
};

class ProxyTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.Unset(name);
    }
  }

  // GET url with one repeat allowed (no waiting) and the given handshake limit.
  static base::Result<HttpResponse> Get(const std::string& url, std::chrono::milliseconds handshake) {
    HttpClientOptions options;
    options.user_agent = "vex-skill-test";
    options.retry.max_retries = 1;
    options.retry.sleep = [](std::chrono::milliseconds, const Context&) { return true; };
    options.tls_handshake_timeout = handshake;
    HttpRequest req;
    req.url = url;
    return HttpClient(options).Do(Context{}, req);
  }

  auth::EnvGuard env_;
};

constexpr char kURL[] = "https://registry.test:5000/v2/";

TEST_F(ProxyTransportTest, CredentialsFromTheProxyURLAreSentDecoded) {
  ScriptedProxy proxy({.answer = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"});
  env_.Set("HTTPS_PROXY", proxy.Url("proxy-user:p%40ss%3Aw%2Frd%2541@"));
  auto r = Get(kURL, std::chrono::seconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "Get \"" + std::string(kURL) + "\": proxyconnect tcp: proxy " + proxy.Address() +
                " refused CONNECT registry.test:5000: 407 Proxy Authentication Required");
  EXPECT_EQ(r.status().kind(), base::ErrorKind::kNetwork);
  std::vector<std::string> heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);  // a refusal is not repeated
  EXPECT_TRUE(heads[0].starts_with("CONNECT registry.test:5000 HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic " + base::Base64Encode("proxy-user:p@ss:w/rd%41") +
                          "\r\n"),
            std::string::npos)
      << heads[0];
  EXPECT_NE(heads[0].find("\r\nUser-Agent: vex-skill-test\r\n"), std::string::npos) << heads[0];
}

TEST_F(ProxyTransportTest, ProxyThatHangsUpIsNamed) {
  ScriptedProxy proxy({});
  env_.Set("https_proxy", proxy.Url("me:hang-up-secret@"));
  auto r = Get(kURL, std::chrono::seconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Get \"" + std::string(kURL) + "\": proxyconnect tcp: proxy " +
                                      proxy.Address() +
                                      " closed the connection before answering CONNECT registry.test:5000");
  EXPECT_EQ(proxy.Heads().size(), 1u);
}

// The TLS handshake time-out starts once the tunnel is open: a proxy that
// takes longer than it to answer CONNECT is not a stalled TLS server.
TEST_F(ProxyTransportTest, SlowProxyAnswerIsNotAHandshakeTimeout) {
  ScriptedProxy proxy({.delay = std::chrono::milliseconds(1200),
                       .answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
  env_.Set("https_proxy", proxy.Url());
  auto r = Get(kURL, std::chrono::milliseconds(200));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Get \"" + std::string(kURL) + "\": proxyconnect tcp: proxy " +
                                      proxy.Address() + " refused CONNECT registry.test:5000: 403 Forbidden");
  EXPECT_EQ(proxy.Heads().size(), 1u);
}

// Past the tunnel the time-out applies as without a proxy, and is repeated.
TEST_F(ProxyTransportTest, SilentServerBehindTheTunnelTimesOut) {
  ScriptedProxy proxy({.answer = "HTTP/1.1 200 Connection established\r\n\r\n", .hold = true});
  env_.Set("https_proxy", proxy.Url());
  auto r = Get(kURL, std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Get \"" + std::string(kURL) + "\": net/http: TLS handshake timeout");
  EXPECT_EQ(proxy.Heads().size(), 2u);  // the first attempt and its repeat
}

TEST_F(ProxyTransportTest, InvalidProxySettingFailsBeforeSending) {
  env_.Set("HTTPS_PROXY", "gopher://me:invalid-setting-secret@proxy.corp");
  auto r = Get(kURL, std::chrono::seconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Get \"" + std::string(kURL) +
                                      "\": invalid proxy URL in HTTPS_PROXY: unsupported scheme \"gopher\"");
}

}  // namespace
}  // namespace vex::registry
