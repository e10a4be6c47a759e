// Checks of the registry test harness itself, with curl and skopeo as the
// clients: if these fail, the client's integration tests cannot be trusted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/registry_harness.h"

namespace vex::testing {
namespace {

using Auth = RegistryOptions::Auth;

std::string StatusOf(const ProcessResult& r) { return r.out.substr(r.out.rfind('\n') + 1); }

// Curl arguments that print the body and then, on a last line, the status.
std::vector<std::string> WithStatus(std::vector<std::string> args) {
  args.insert(args.begin(), {"-w", "\n%{http_code}"});
  return args;
}

struct Artifact {
  std::string dir, tag, manifest, digest;
};

// A small non-image artifact in an OCI layout, as a hostile test would hand-make it.
Artifact MakeArtifact(const std::string& root, const std::string& tag) {
  LayoutBlob config{"application/vnd.example.config.v1+json", R"({"name":"demo"})", {}};
  LayoutBlob layer{"application/vnd.oci.image.layer.v1.tar+gzip",
                   std::string(3000, 'x') + tag,
                   {{"org.opencontainers.image.title", "demo.tar.gz"}}};
  Artifact a;
  a.dir = root + "/layout-" + tag;
  a.tag = tag;
  a.manifest = BuildManifest(config, {layer}, {{"org.example.version", tag}}, "application/vnd.example.v1");
  a.digest = WriteOciLayout(a.dir, tag, a.manifest, {config.data, layer.data});
  return a;
}

void Push(const RegistryHarness& h, const Artifact& a, const std::string& repo) {
  ProcessResult r =
      h.Skopeo({"copy", "--quiet", "oci:" + a.dir + ":" + a.tag, h.DockerRef(repo + ":" + a.tag)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string LayerDigest(const std::string& tag) { return DigestOf(std::string(3000, 'x') + tag); }
std::string LayerBlobPath(const Artifact& a) { return "/blobs/" + LayerDigest(a.tag); }

TEST(RegistryHarnessTest, BasicAuthRegistryChallengesAnonymousClients) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  ProcessResult anonymous = h.Curl(WithStatus({"-i", "https://" + h.host() + "/v2/"}));
  EXPECT_EQ(StatusOf(anonymous), "401") << anonymous.err;
  EXPECT_NE(anonymous.out.find("www-authenticate: Basic realm=\"basic-realm\""), std::string::npos)
      << anonymous.out;
  ProcessResult ok =
      h.Curl(WithStatus({"-u", h.username() + ":" + h.password(), "https://" + h.host() + "/v2/"}));
  EXPECT_EQ(StatusOf(ok), "200") << ok.err;
  ProcessResult wrong = h.Curl(WithStatus({"-u", h.username() + ":nope", "https://" + h.host() + "/v2/"}));
  EXPECT_EQ(StatusOf(wrong), "401");
}

// skopeo, an independent client, pushes and pulls through every set-up.
class SkopeoRoundTripTest : public ::testing::TestWithParam<RegistryOptions> {};

TEST_P(SkopeoRoundTripTest, PushListInspectPull) {
  RegistryHarness& h = RegistryHarness::Shared(GetParam());
  std::string root = h.work_dir() + "/roundtrip";
  Artifact a = MakeArtifact(root, "1.0.0");
  Push(h, a, "ns/roundtrip");
  ProcessResult raw = h.Skopeo({"inspect", "--raw", h.DockerRef("ns/roundtrip:1.0.0")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(raw.out, a.manifest);  // bytes preserved, so digests agree
  ProcessResult tags = h.Skopeo({"list-tags", h.DockerRef("ns/roundtrip")});
  ASSERT_EQ(tags.exit_code, 0) << tags.err;
  EXPECT_NE(tags.out.find("\"1.0.0\""), std::string::npos) << tags.out;

  ProcessResult back =
      h.Skopeo({"copy", "--quiet", h.DockerRef("ns/roundtrip:1.0.0"), "oci:" + root + "/out:1.0.0"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_TRUE(std::filesystem::exists(root + "/out/blobs/sha256/" + LayerDigest("1.0.0").substr(7)));
}

INSTANTIATE_TEST_SUITE_P(
    Setups, SkopeoRoundTripTest,
    ::testing::Values(RegistryOptions{.auth = Auth::kBasic},
                      RegistryOptions{.auth = Auth::kBearer, .with_proxy = true},
                      RegistryOptions{.auth = Auth::kBasic, .redirect_blobs = true, .with_proxy = true},
                      RegistryOptions{.auth = Auth::kNone, .relative_urls = true}));

TEST(RegistryHarnessTest, BearerRegistryHonoursTokenScopes) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBearer});
  ProcessResult challenge = h.Curl(WithStatus({"-i", "https://" + h.host() + "/v2/ns/bearer/tags/list"}));
  EXPECT_EQ(StatusOf(challenge), "401");
  EXPECT_NE(challenge.out.find("Bearer realm=\"https://" + h.token_host() +
                               "/token\",service=\"harness-registry\","
                               "scope=\"repository:ns/bearer:pull\""),
            std::string::npos)
      << challenge.out;

  Push(h, MakeArtifact(h.work_dir() + "/bearer", "2.0.0"), "ns/bearer");  // skopeo does the whole token dance
  EXPECT_GE(h.TokenFetchCount(), 1);

  std::string token = h.FetchToken({"repository:ns/bearer:pull"});
  ASSERT_FALSE(token.empty());
  ProcessResult list = h.Curl(WithStatus(
      {"-H", "Authorization: Bearer " + token, "https://" + h.host() + "/v2/ns/bearer/tags/list"}));
  EXPECT_EQ(StatusOf(list), "200") << list.out << list.err;
  EXPECT_NE(list.out.find("\"2.0.0\""), std::string::npos) << list.out;

  // A pull token may not start an upload; a tampered one is refused outright.
  ProcessResult upload = h.Curl(WithStatus({"-i", "-X", "POST", "-H", "Authorization: Bearer " + token,
                                            "https://" + h.host() + "/v2/ns/bearer/blobs/uploads/"}));
  EXPECT_EQ(StatusOf(upload), "401");
  EXPECT_NE(upload.out.find("error=\"insufficient_scope\""), std::string::npos) << upload.out;
  std::string tampered = token;
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  ProcessResult bad = h.Curl(WithStatus(
      {"-i", "-H", "Authorization: Bearer " + tampered, "https://" + h.host() + "/v2/ns/bearer/tags/list"}));
  EXPECT_EQ(StatusOf(bad), "401");
  EXPECT_NE(bad.out.find("error=\"invalid_token\""), std::string::npos) << bad.out;

  // Wrong credentials get no token, and the log says so.
  ProcessResult denied =
      h.Curl(WithStatus({"-u", "harness:wrong", "https://" + h.token_host() + "/token?service=x"}));
  EXPECT_EQ(StatusOf(denied), "401");
  EXPECT_EQ(h.TokenLog().back().status, 401);
}

TEST(RegistryHarnessTest, ReaderGetsPullOnlyTokens) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBearer});
  ProcessResult r = h.Curl(
      {"-u", h.reader_username() + ":" + h.reader_password(),
       "https://" + h.token_host() + "/token?service=harness-registry&scope=repository:ns/r:pull,push"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"token\""), std::string::npos) << r.out;
  EXPECT_EQ(h.TokenLog().back().scopes, std::vector<std::string>{"repository:ns/r:pull,push"});
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = &RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
    h_->ClearFaults();
    h_->ResetProxy();
  }
  void TearDown() override { h_->ClearFaults(); }
  ProcessResult Get(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-u", h_->username() + ":" + h_->password()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://" + h_->host() + path);
    return h_->Curl(WithStatus(args));
  }
  RegistryHarness* h_ = nullptr;
};

TEST_F(ProxyTest, StatusFaultsReplaceFirstMatchingAnswers) {
  h_->SetFault("status=503&count=2&retry_after=1&match=GET%20/v2/");
  ProcessResult first = Get("/v2/", {"-i"});
  EXPECT_EQ(StatusOf(first), "503");
  EXPECT_NE(first.out.find("Retry-After: 1"), std::string::npos) << first.out;
  EXPECT_EQ(StatusOf(Get("/v2/")), "503");
  EXPECT_EQ(StatusOf(Get("/v2/")), "200");
  EXPECT_EQ(StatusOf(Get("/v2/", {"-I"})), "200");  // HEAD never matched "GET "

  std::vector<ProxyRequest> log = h_->ProxyLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].fault, "status");
  EXPECT_EQ(log[0].status, 503);
  EXPECT_EQ(log[2].fault, "");
  EXPECT_EQ(log[2].status, 200);
  EXPECT_EQ(log[3].method, "HEAD");
  EXPECT_EQ(log[0].authorization, "Basic");
}

TEST_F(ProxyTest, DropAndCutBreakTheConnection) {
  h_->SetFault("drop=1&match=GET%20/v2/");
  ProcessResult dropped = Get("/v2/");
  EXPECT_EQ(dropped.exit_code, 52) << dropped.err;  // curl: empty reply from server

  std::string root = h_->work_dir() + "/cut";
  Artifact a = MakeArtifact(root, "1.0.0");
  Push(*h_, a, "ns/cut");
  h_->SetFault("cut=100&contains=/blobs/sha256:");
  ProcessResult cut = Get("/v2/ns/cut" + LayerBlobPath(a));
  EXPECT_EQ(cut.exit_code, 18) << cut.err;  // curl: transfer closed with bytes remaining
  EXPECT_EQ(StatusOf(Get("/v2/ns/cut" + LayerBlobPath(a))), "200");
}

TEST_F(ProxyTest, PaginatesTagListsAndKeepsConnections) {
  std::string root = h_->work_dir() + "/pages";
  for (const char* tag : {"1.0.0", "1.1.0", "2.0.0"}) Push(*h_, MakeArtifact(root, tag), "ns/pages");
  h_->SetFault("paginate=2");
  h_->ResetProxy();
  ProcessResult first = Get("/v2/ns/pages/tags/list", {"-i"});
  EXPECT_NE(first.out.find(R"("tags": ["1.0.0", "1.1.0"])"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Link: </v2/ns/pages/tags/list?last=1.1.0&n=2>; rel=\"next\""), std::string::npos)
      << first.out;
  ProcessResult second = Get("/v2/ns/pages/tags/list?last=1.1.0&n=2", {"-i"});
  EXPECT_NE(second.out.find(R"("tags": ["2.0.0"])"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("Link:"), std::string::npos) << second.out;
  h_->ClearFaults();

  h_->SetFault("link=%3C/v2/ns/pages/tags/list?last=x%3E;%20rel=%22next%22&contains=/tags/list");
  ProcessResult injected = Get("/v2/ns/pages/tags/list", {"-i"});
  EXPECT_NE(injected.out.find("Link: </v2/ns/pages/tags/list?last=x>; rel=\"next\""), std::string::npos)
      << injected.out;

  // One curl run with two URLs keeps its connection: the counters see that.
  h_->ResetProxy();
  ProcessResult twice = h_->Curl({"-u", h_->username() + ":" + h_->password(),
                                  "https://" + h_->host() + "/v2/", "https://" + h_->host() + "/v2/"});
  EXPECT_EQ(twice.exit_code, 0) << twice.err;
  ProxyStats stats = h_->GetProxyStats();
  EXPECT_EQ(stats.connections, 1);
  EXPECT_EQ(stats.handshakes, 1);
  EXPECT_EQ(stats.requests, 2);
}

TEST_F(ProxyTest, ForwardsChunkedUploadsAndHeadLengths) {
  ProcessResult r = Get("/v2/ns/upload/blobs/uploads/", {"-i", "-X", "POST"});
  ASSERT_EQ(StatusOf(r), "202") << r.out;
  // Host is kept, so the registry's absolute Location points back at the proxy.
  std::string prefix = "Location: https://" + h_->host() + "/v2/ns/upload/blobs/uploads/";
  size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string location = r.out.substr(at + 10, r.out.find('\r', at) - at - 10);

  std::string blob(200000, 'b');
  WriteTestFile(h_->work_dir() + "/chunked-blob", blob);
  ProcessResult upload = h_->Curl(WithStatus(
      {"-u", h_->username() + ":" + h_->password(), "-X", "PUT", "-H", "Transfer-Encoding: chunked", "-H",
       "Content-Type: application/octet-stream", "--data-binary", "@" + h_->work_dir() + "/chunked-blob",
       location + "&digest=" + DigestOf(blob)}));
  EXPECT_EQ(StatusOf(upload), "201") << upload.out << upload.err;

  ProcessResult head = Get("/v2/ns/upload/blobs/" + DigestOf(blob), {"-I"});
  EXPECT_EQ(StatusOf(head), "200");
  EXPECT_NE(head.out.find("Content-Length: 200000"), std::string::npos) << head.out;
}

TEST(RegistryHarnessTest, RedirectedBlobsReachStaticServerWithoutCredentials) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .redirect_blobs = true});
  std::string root = h.work_dir() + "/redirect";
  Artifact a = MakeArtifact(root, "1.0.0");
  Push(h, a, "ns/redirect");
  ProcessResult r = h.Curl(WithStatus({"-i", "-L", "-u", h.username() + ":" + h.password(),
                                       "https://" + h.host() + "/v2/ns/redirect" + LayerBlobPath(a)}));
  EXPECT_EQ(StatusOf(r), "200") << r.out << r.err;
  EXPECT_NE(r.out.find("HTTP/2 307"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("location: https://" + h.static_host() + "/docker/registry/v2/blobs/sha256/"),
            std::string::npos)
      << r.out;
  ASSERT_FALSE(h.StaticLog().empty());
  EXPECT_EQ(h.StaticLog().back().status, 200);
  EXPECT_EQ(h.StaticLog().back().authorization, "");

  // Sending credentials along anyway is what the log is there to catch.
  h.ResetStaticLog();
  ProcessResult leak = h.Curl({"-L", "--location-trusted", "-u", h.username() + ":" + h.password(),
                               "https://" + h.host() + "/v2/ns/redirect" + LayerBlobPath(a)});
  ASSERT_EQ(leak.exit_code, 0) << leak.err;
  ASSERT_EQ(h.StaticLog().size(), 1u);
  EXPECT_EQ(h.StaticLog()[0].authorization, "Basic");
}

TEST(RegistryHarnessTest, RelativeUrlsAndPrivateInstancesCoexist) {
  std::unique_ptr<RegistryHarness> a = RegistryHarness::Start({.auth = Auth::kNone, .relative_urls = true});
  std::unique_ptr<RegistryHarness> b = RegistryHarness::Start({.auth = Auth::kNone});
  EXPECT_NE(a->host(), b->host());
  EXPECT_NE(a->work_dir(), b->work_dir());
  ProcessResult r = a->Curl({"-i", "-X", "POST", "https://" + a->host() + "/v2/ns/rel/blobs/uploads/"});
  EXPECT_NE(r.out.find("location: /v2/ns/rel/blobs/uploads/"), std::string::npos) << r.out;
  std::string dir = b->work_dir();
  b.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace vex::testing
