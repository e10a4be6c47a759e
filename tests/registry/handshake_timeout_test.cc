// A server that takes the TCP connection and never answers the TLS
// handshake: the attempt ends after the handshake time-out, not the 30 s
// connection time-out, and is repeated like any other time-out.
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <string>

#include "registry/http_client.h"
#include "support/loopback.h"

namespace vex::registry {
namespace {

// A listening socket that never accepts: the kernel completes TCP
// handshakes into the backlog and nobody speaks TLS.
class SilentServer {
 public:
  SilentServer() {
    fd_ = testing::ListenOnLoopback(&port_, SOCK_NONBLOCK);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }
  // Connections made so far (taken from the backlog).
  int Connections() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HandshakeTimeoutTest, StalledHandshakeTimesOutAndIsRetried) {
  SilentServer server;
  HttpClientOptions options;
  options.user_agent = "vex-skill-test";
  options.retry.max_retries = 1;
  options.retry.sleep = [](std::chrono::milliseconds, const Context&) { return true; };
  options.tls_handshake_timeout = std::chrono::milliseconds(300);
  HttpClient client(options);
  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v2/";

  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(Context{}, req);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.status().message(), "Get \"" + req.url + "\": net/http: TLS handshake timeout");
  EXPECT_EQ(server.Connections(), 2);  // the first attempt and its repeat
  EXPECT_GE(seconds, 0.6);
  EXPECT_LT(seconds, 10.0);  // far from two 30 s connection time-outs
}

}  // namespace
}  // namespace vex::registry
