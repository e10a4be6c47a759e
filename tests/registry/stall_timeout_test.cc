// The stall time-out against a real server (the harness's fault proxy): an
// attempt during which no byte arrives for the limit fails as a time-out and
// is repeated; a transfer that keeps moving, however slowly, never fails.
// The limit is an option of the client, so a short one serves here.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "registry/http_client.h"
#include "registry/url.h"
#include "support/registry_harness.h"

namespace vex::registry {
namespace {

using testing::RegistryHarness;
using testing::RegistryOptions;

RegistryHarness& Proxied() {
  RegistryHarness& h = RegistryHarness::Shared({.auth = RegistryOptions::Auth::kBasic, .with_proxy = true});
  h.ApplyClientEnv();
  return h;
}

HttpClient ClientWithStallLimit(std::chrono::milliseconds limit, int retries) {
  HttpClientOptions options;
  options.user_agent = "vex-skill-test";
  options.retry.max_retries = retries;
  options.retry.sleep = [](std::chrono::milliseconds, const Context&) { return true; };
  options.stall_timeout = limit;
  return HttpClient(options);
}

// The requests the proxy saw for a target, as "<fault>:<status>".
std::vector<std::string> Seen(const RegistryHarness& h, const std::string& target) {
  std::vector<std::string> out;
  for (const testing::ProxyRequest& r : h.ProxyLog()) {
    if (r.target == target) out.push_back(r.fault + ":" + std::to_string(r.status));
  }
  return out;
}

class StallTimeoutTest : public ::testing::Test {
 protected:
  StallTimeoutTest() : h_(Proxied()) {}
  void SetUp() override {
    h_.ClearFaults();
    h_.ResetProxy();
  }
  void TearDown() override { h_.ClearFaults(); }
  RegistryHarness& h_;
};

TEST_F(StallTimeoutTest, NoAnswerAtAllTimesOutAndIsRetried) {
  const std::string target = "/v2/stall/never/tags/list";
  h_.SetFault("stall=headers&count=-1&match=" + QueryEscape("GET " + target));
  HttpClient client = ClientWithStallLimit(std::chrono::milliseconds(300), 2);
  HttpRequest req;
  req.url = "https://" + h_.host() + target;
  auto resp = client.Do(Context{}, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.status().message(), "Get \"" + req.url + "\": transfer stalled: no data received for 300ms");
  EXPECT_EQ(resp.status().kind(), base::ErrorKind::kNetwork);
  EXPECT_EQ(Seen(h_, target), (std::vector<std::string>{"stall:0", "stall:0", "stall:0"}));
}

TEST_F(StallTimeoutTest, BodyThatStopsTimesOutAndIsRetried) {
  const std::string target = "/v2/";
  h_.SetFault("stall=body&count=2&match=" + QueryEscape("GET " + target));
  HttpClient client = ClientWithStallLimit(std::chrono::milliseconds(300), 5);
  HttpRequest req;
  req.url = "https://" + h_.host() + target;
  auto resp = client.Do(Context{}, req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->status, 401);  // the registry's own answer, on the third attempt
  EXPECT_NE(resp->body.find("UNAUTHORIZED"), std::string::npos) << resp->body;
  EXPECT_EQ(Seen(h_, target), (std::vector<std::string>{"stall:401", "stall:401", ":401"}));
}

// Each byte comes within the limit; the whole takes many times the limit.
TEST_F(StallTimeoutTest, SlowButMovingTransferNeverTimesOut) {
  const std::string target = "/v2/";
  h_.SetFault("trickle=25&match=" + QueryEscape("GET " + target));
  HttpClient client = ClientWithStallLimit(std::chrono::milliseconds(400), 0);
  HttpRequest req;
  req.url = "https://" + h_.host() + target;
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(Context{}, req);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->ContentLength(), static_cast<int64_t>(resp->body.size()));
  EXPECT_GT(took, std::chrono::milliseconds(1200)) << "the body did not trickle; nothing was shown";
  EXPECT_EQ(Seen(h_, target), std::vector<std::string>{"trickle:401"});
}

}  // namespace
}  // namespace vex::registry
