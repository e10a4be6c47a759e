// The registry client against real registries (docker-registry behind the
// test harness: Basic and Bearer auth, a redirecting one, a fault proxy),
// with skopeo as the independent client. Every suite here starts with
// "Registry" and needs the harness's packages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/sha256.h"
#include "registry/catalog.h"
#include "registry/errors.h"
#include "registry/repository.h"
#include "registry/url.h"
#include "support/registry_harness.h"

namespace vex::registry {
namespace {

using testing::RegistryHarness;
using testing::RegistryOptions;
using Auth = RegistryOptions::Auth;

constexpr char kUserAgent[] = "vex-skill/1.0.0-test";

// Points the library at the harness's CA, as a user would.
void UseHarnessEnv(const RegistryHarness& h) {
  for (const auto& [name, value] : h.ClientEnv()) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// Repository names unique to the running test.
std::string RepoName(const std::string& suffix = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("t/") + info->test_suite_name() + "-" + info->name() + suffix;
  std::string out;
  for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

struct Waits {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> list;
};

std::unique_ptr<Repository> OpenAt(const RegistryHarness& h, const std::string& host, const std::string& repo,
                                   Credential cred, Waits* waits = nullptr,
                                   std::string user_agent = kUserAgent) {
  UseHarnessEnv(h);
  Reference ref{host, repo, ""};
  RepositoryOptions opts;
  opts.user_agent = std::move(user_agent);
  opts.credential_host = host;
  opts.credential = std::move(cred);
  opts.retry.random = [] { return 0.5; };
  if (waits != nullptr) {
    opts.retry.sleep = [waits](std::chrono::milliseconds d, const Context&) {
      std::lock_guard<std::mutex> lock(waits->mu);
      waits->list.push_back(d);
      return true;
    };
  }
  auto r = Repository::New(ref, std::move(opts));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

std::unique_ptr<Repository> Open(const RegistryHarness& h, const std::string& repo, Credential cred,
                                 Waits* waits = nullptr, std::string user_agent = kUserAgent) {
  return OpenAt(h, h.host(), repo, std::move(cred), waits, std::move(user_agent));
}

std::unique_ptr<Repository> OpenAs(const RegistryHarness& h, const std::string& repo,
                                   Waits* waits = nullptr) {
  return Open(h, repo, {h.username(), h.password()}, waits);
}

// A handle on the registry itself, bypassing the proxy, for setting up content.
std::unique_ptr<Repository> OpenDirect(const RegistryHarness& h, const std::string& repo) {
  return OpenAt(h, h.registry_host(), repo, {h.username(), h.password()});
}

class StringSink : public BlobSink {
 public:
  base::Status Write(std::string_view bytes) override {
    data.append(bytes);
    return base::Status::OK();
  }
  base::Status Commit() override {
    committed = true;
    return base::Status::OK();
  }
  std::string data;
  bool committed = false;
};

Descriptor Describe(std::string media_type, const std::string& bytes) {
  Descriptor d;
  d.media_type = std::move(media_type);
  d.digest = base::Sha256Digest(bytes);
  d.size = static_cast<int64_t>(bytes.size());
  return d;
}

struct Artifact {
  std::string config = "{}";
  std::string layer;
  std::string manifest;
  Descriptor config_desc, layer_desc, manifest_desc;
};

Artifact MakeArtifact(const std::string& seed) {
  Artifact a;
  a.layer = "layer bytes of " + seed + std::string(5000, 'z');  // NOLINT
  a.config_desc = Describe(std::string(kMediaTypeEmptyJSON), a.config);
  a.layer_desc = Describe("application/vnd.oci.image.layer.v1.tar+gzip", a.layer);
  a.manifest = testing::BuildManifest({std::string(kMediaTypeEmptyJSON), a.config, {}},
                                      {{"application/vnd.oci.image.layer.v1.tar+gzip", a.layer, {}}}, {},
                                      "application/vnd.example.skill.v1");
  a.manifest_desc = Describe(std::string(kMediaTypeImageManifest), a.manifest);
  return a;
}

void PushArtifact(Repository& repo, const Artifact& a, const std::string& tag, const Context& ctx = {}) {
  auto src = NewStringSource(a.config);
  base::Status st = repo.PushBlob(ctx, a.config_desc, *src);
  ASSERT_TRUE(st.ok()) << st.message();
  src = NewStringSource(a.layer);
  st = repo.PushBlob(ctx, a.layer_desc, *src);
  ASSERT_TRUE(st.ok()) << st.message();
  st = repo.PushManifest(ctx, a.manifest_desc, a.manifest, tag);
  ASSERT_TRUE(st.ok()) << st.message();
}

// ---- Basic auth registry ----

TEST(RegistryBasicTest, PushThenSkopeoReadsTheSameBytes) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  std::string repo = RepoName();
  auto r = OpenAs(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*r, a, "1.0.0");

  auto raw = h.Skopeo({"inspect", "--raw", h.DockerRef(repo + ":1.0.0")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(raw.out, a.manifest);

  auto exists = r->BlobExists({}, a.layer_desc);
  ASSERT_TRUE(exists.ok()) << exists.status().message();
  EXPECT_TRUE(*exists);
  Descriptor other = Describe("x", "never pushed");
  exists = r->BlobExists({}, other);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);

  auto m = r->FetchManifest({}, "1.0.0");
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->bytes, a.manifest);
  EXPECT_EQ(m->descriptor.digest, a.manifest_desc.digest);
  EXPECT_EQ(m->descriptor.media_type, kMediaTypeImageManifest);
  EXPECT_EQ(m->descriptor.size, a.manifest_desc.size);
  auto by_digest = r->FetchManifest({}, a.manifest_desc.digest);
  ASSERT_TRUE(by_digest.ok()) << by_digest.status().message();
  EXPECT_EQ(by_digest->bytes, a.manifest);

  StringSink sink;
  base::Status st = r->FetchBlob({}, a.layer_desc, sink);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(sink.data == a.layer);
  EXPECT_TRUE(sink.committed);
}

TEST(RegistryBasicTest, PullsWhatSkopeoPushed) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  std::string repo = RepoName();
  testing::LayoutBlob config{"application/vnd.example.config.v1+json", R"({"k":"v"})", {}};
  testing::LayoutBlob layer{"application/vnd.oci.image.layer.v1.tar+gzip", std::string(7000, 'q'), {}};
  std::string manifest = testing::BuildManifest(config, {layer});
  auto dir = base::TempDir::Create("vex-registry-test");
  ASSERT_TRUE(dir.ok());
  std::string digest =
      testing::WriteOciLayout(dir->path() + "/layout", "2.0.0", manifest, {config.data, layer.data});
  auto pushed =
      h.Skopeo({"copy", "--quiet", "oci:" + dir->path() + "/layout:2.0.0", h.DockerRef(repo + ":2.0.0")});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;

  auto r = OpenAs(h, repo);
  auto m = r->FetchManifest({}, "2.0.0");
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->bytes, manifest);
  EXPECT_EQ(m->descriptor.digest, digest);
  StringSink sink;
  ASSERT_TRUE(r->FetchBlob({}, Describe(layer.media_type, layer.data), sink).ok());
  EXPECT_EQ(sink.data, layer.data);
  auto tags = r->Tags({});
  ASSERT_TRUE(tags.ok()) << tags.status().message();
  EXPECT_EQ(*tags, std::vector<std::string>{"2.0.0"});
}

TEST(RegistryBasicTest, CredentialErrors) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  std::string repo = RepoName();
  std::string url = "https://" + h.host() + "/v2/" + repo + "/tags/list";
  struct Case {
    Credential cred;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"", "secret"}, "GET \"" + url + "\": missing username or password for basic auth"},
      {{"user", ""}, "GET \"" + url + "\": missing username or password for basic auth"},
      {{"", ""}, "GET \"" + url + "\": basic credential not found"},
      {{h.username(), "wrong"},
       "GET \"" + url + "\": response status code 401: unauthorized: authentication required"},
  };
  for (const auto& c : cases) {
    auto r = Open(h, repo, c.cred);
    auto tags = r->Tags({});
    ASSERT_FALSE(tags.ok());
    EXPECT_EQ(tags.status().message().substr(0, c.want.size()), c.want) << tags.status().message();
    EXPECT_EQ(tags.status().kind(), base::ErrorKind::kAuth);
  }
}

TEST(RegistryBasicTest, CredentialGoesOnlyToItsHost) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  UseHarnessEnv(h);
  RepositoryOptions opts;
  opts.user_agent = kUserAgent;
  opts.credential_host = "elsewhere.example";
  opts.credential = {h.username(), h.password()};
  auto r = Repository::New(Reference{h.host(), RepoName(), ""}, std::move(opts));
  ASSERT_TRUE(r.ok());
  auto tags = (*r)->Tags({});
  ASSERT_FALSE(tags.ok());
  EXPECT_NE(tags.status().message().find("basic credential not found"), std::string::npos);
}

TEST(RegistryBasicTest, MissingTagAndEmptyRepository) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  std::string repo = RepoName();
  auto r = OpenAs(h, repo);
  auto m = r->FetchManifest({}, "9.9.9");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message(), h.host() + "/" + repo + ":9.9.9: not found");
  EXPECT_TRUE(m.status().IsNotFound());

  auto tags = r->Tags({});
  ASSERT_FALSE(tags.ok());  // docker-registry answers 404 NAME_UNKNOWN for a repository never pushed
  EXPECT_EQ(tags.status().message(),
            "GET \"https://" + h.host() + "/v2/" + repo +
                "/tags/list\": response status code 404: name unknown: repository name "
                "not known to registry: map[name:" +
                repo + "]");
}

TEST(RegistryBasicTest, DigestMismatchIsAnErrorAndNotCommitted) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  std::string repo = RepoName();
  auto r = OpenAs(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*r, a, "1.0.0");
  // Tamper with the stored blob, keeping its length.
  std::string hex = a.layer_desc.digest.substr(7);
  std::string path =
      h.storage_dir() + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
  std::string tampered = a.layer;
  tampered[0] ^= 1;
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << tampered; }

  StringSink sink;
  base::Status st = r->FetchBlob({}, a.layer_desc, sink);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("mismatched digest"), std::string::npos) << st.message();
  EXPECT_FALSE(sink.committed);

  Descriptor longer = a.layer_desc;
  longer.size += 10;
  StringSink short_sink;
  st = r->FetchBlob({}, longer, short_sink);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(short_sink.committed);
}

TEST(RegistryBasicTest, InvalidUserAgentFailsBeforeSending) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  h.ResetProxy();
  auto r = Open(h, RepoName(), {h.username(), h.password()}, nullptr, "my-ide\r\nX-Evil: 1 vex-skill/1");
  auto tags = r->Tags({});
  ASSERT_FALSE(tags.ok());
  EXPECT_NE(tags.status().message().find("invalid header field value for \"User-Agent\""), std::string::npos)
      << tags.status().message();
  EXPECT_EQ(h.GetProxyStats().requests, 0);
}

TEST(RegistryBasicTest, LargeBlobStreamsBothWays) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  std::string repo = RepoName();
  auto r = OpenAs(h, repo);
  auto dir = base::TempDir::Create("vex-registry-test");
  ASSERT_TRUE(dir.ok());
  std::string path = dir->path() + "/big";
  base::Sha256 hash;
  {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 24; ++i) {
      for (size_t k = 0; k < chunk.size(); k += 4096) chunk[k] = static_cast<char>(i * 31 + k);
      out << chunk;
      hash.Update(chunk);
    }
  }
  Descriptor d{"application/octet-stream", "sha256:" + hash.HexDigest(), 24 << 20, {}, std::nullopt, ""};
  auto src = NewFileSource(path);
  ASSERT_TRUE(src.ok());
  base::Status st = r->PushBlob({}, d, **src);
  ASSERT_TRUE(st.ok()) << st.message();

  struct CountingSink : BlobSink {
    base::Status Write(std::string_view b) override {
      n += static_cast<int64_t>(b.size());
      return base::Status::OK();
    }
    base::Status Commit() override { return base::Status::OK(); }
    int64_t n = 0;
  } sink;
  st = r->FetchBlob({}, d, sink);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(sink.n, d.size);
}

TEST(RegistryBasicTest, TrustComesFromSslCertFileOrDir) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  std::string repo = RepoName();
  auto r = OpenAs(h, repo);  // sets SSL_CERT_FILE to the harness CA
  unsetenv("SSL_CERT_FILE");
  auto untrusted = r->Tags({});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.status().kind(), base::ErrorKind::kNetwork);
  EXPECT_EQ(untrusted.status().message(), "Get \"https://" + h.host() + "/v2/" + repo +
                                              "/tags/list\": tls: failed to verify certificate: x509: "
                                              "certificate signed by unknown authority");

  // A hashed certificate directory, as `openssl rehash` makes it.
  auto dir = base::TempDir::Create("vex-registry-certs");
  ASSERT_TRUE(dir.ok());
  auto hash = testing::RunProcess({"openssl", "x509", "-hash", "-noout", "-in", h.ca_file()});
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  std::filesystem::copy_file(h.ca_file(), dir->path() + "/" + hash.out.substr(0, 8) + ".0");
  setenv("SSL_CERT_DIR", dir->path().c_str(), 1);
  auto trusted = r->Tags({});
  unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(trusted.ok() || trusted.status().IsNotFound()) << trusted.status().message();

  // A plain directory holding ca.crt, with no hashed names, among others.
  setenv("SSL_CERT_DIR", ("/nonexistent:" + h.cert_dir()).c_str(), 1);
  auto plain = r->Tags({});
  unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(plain.ok() || plain.status().IsNotFound()) << plain.status().message();
}

TEST(RegistryBasicTest, LoopbackNeverGoesThroughAProxy) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  std::string repo = RepoName();
  for (const std::string& host : {h.host(), "localhost" + h.host().substr(h.host().find(':'))}) {
    auto r = OpenAt(h, host, repo, {h.username(), h.password()});
    // Nothing listens on port 9: a request sent to the proxy would fail.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    auto tags = r->Tags({});
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    EXPECT_TRUE(tags.ok() || tags.status().IsNotFound()) << host << ": " << tags.status().message();
  }
}

TEST(RegistryBasicTest, UnreachableHostsReadLikeDialErrors) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:1", "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"vex-skill-test.invalid", "dial tcp: lookup vex-skill-test.invalid: no such host"},
  };
  for (const auto& [host, want] : cases) {
    auto r = OpenAt(h, host, RepoName(), {h.username(), h.password()});
    auto tags = r->Tags({});
    ASSERT_FALSE(tags.ok());
    EXPECT_EQ(tags.status().message(),
              "Get \"https://" + host + "/v2/" + RepoName() + "/tags/list\": " + want);
  }
}

TEST(RegistryBasicTest, CancelledContextSendsNothing) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  h.ResetProxy();
  auto r = OpenAs(h, RepoName());
  Context ctx;
  ctx.cancelled->store(true);
  auto tags = r->Tags(ctx);
  ASSERT_FALSE(tags.ok());
  EXPECT_EQ(tags.status().kind(), base::ErrorKind::kCancelled);
  EXPECT_NE(tags.status().message().find(": context canceled"), std::string::npos) << tags.status().message();
  EXPECT_EQ(h.GetProxyStats().requests, 0);
}

// ---- Relative upload locations ----

TEST(RegistryRelativeTest, UploadsWithRelativeLocation) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .relative_urls = true});
  std::string repo = RepoName();
  auto r = OpenAs(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*r, a, "0.1.0");
  auto raw = h.Skopeo({"inspect", "--raw", h.DockerRef(repo + ":0.1.0")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(raw.out, a.manifest);
}

// ---- Fault proxy: paging, retries, connection reuse ----
// Content is put in place directly at the registry; only the operation under
// test goes through the proxy.

TEST(RegistryProxyTest, TagsOverSeveralPages) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  std::string repo = RepoName();
  auto direct = OpenDirect(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*direct, a, "1.0.0");
  for (std::string tag : {"1.1.0", "2.0.0", "0.9.0", "1.0.1"}) {
    ASSERT_TRUE(direct->PushManifest({}, a.manifest_desc, a.manifest, tag).ok());
  }
  auto r = OpenAs(h, repo);
  for (std::string absolute : {"0", "1"}) {
    h.ClearFaults();
    h.SetFault("paginate=2&absolute=" + absolute + "&match=GET%20/v2/" + repo + "/tags/list");
    h.ResetProxy();
    auto tags = r->Tags({});
    ASSERT_TRUE(tags.ok()) << tags.status().message();
    EXPECT_EQ(*tags, (std::vector<std::string>{"0.9.0", "1.0.0", "1.0.1", "1.1.0", "2.0.0"}));
    int pages = 0;
    for (const auto& req : h.ProxyLog()) pages += req.status == 200;
    EXPECT_EQ(pages, 3);
  }
  h.ClearFaults();
  h.SetFault("link=%2Fv2%2Fno-bracket&match=GET%20/v2/" + repo + "/tags/list");
  auto bad = r->Tags({});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "invalid next link \"/v2/no-bracket\": missing '<'");
  h.ClearFaults();
  h.SetFault("link=%3C%2Fv2%2Fno-close&match=GET%20/v2/" + repo + "/tags/list");
  bad = r->Tags({});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "invalid next link \"</v2/no-close\": missing '>'");
  h.ClearFaults();
}

// A listing may hold 10,000 tags over all its pages, and no more: pages of
// 5,000 linked to themselves, then a last page with no tag or with one.
TEST(RegistryProxyTest, TagListingStopsAtItsLimit) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  std::string repo = RepoName();
  auto r = OpenAs(h, repo);
  auto page = [&](int first, int count, const std::string& file) {
    std::string body = R"({"tags":[)";
    for (int i = first; i < first + count; ++i) body += (i > first ? ",\"" : "\"") + std::to_string(i) + "\"";
    body += "]}";
    std::string path = h.work_dir() + "/" + repo.substr(2) + "-" + file;
    std::ofstream(path) << body;
    return "body_file=" + QueryEscape(path);
  };
  const std::string match = "&match=" + QueryEscape("GET /v2/" + repo + "/tags/list");
  const std::string link = "&header=" + QueryEscape("Link: </v2/" + repo + "/tags/list>; rel=\"next\"");
  struct Case {
    int last_page;
    std::string error;
  } cases[] = {{0, ""}, {1, "tag list exceeds the limit of 10000 tags"}};
  for (const Case& c : cases) {
    h.ClearFaults();
    h.SetFault("status=200&count=2&" + page(0, 5000, "full.json") + link + match);
    h.SetFault("status=200&count=1&" + page(10000, c.last_page, "last.json") + match);
    auto tags = r->Tags({});
    if (c.error.empty()) {
      ASSERT_TRUE(tags.ok()) << tags.status().message();
      EXPECT_EQ(tags->size(), static_cast<size_t>(kMaxListedTags));
    } else {
      EXPECT_EQ(tags.status().message(), c.error);
    }
  }
  h.ClearFaults();
}

// A manifest fetched by its descriptor is read no further than the size it
// declares, which may not pass 4 MiB; the proxy serves manifests of 4 MiB
// with their true digests.
TEST(RegistryProxyTest, ManifestByDescriptorIsReadToItsDeclaredSize) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  std::string repo = RepoName();
  auto direct = OpenDirect(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*direct, a, "1.0.0");
  auto r = OpenAs(h, repo);
  auto fetched = r->FetchManifestByDescriptor({}, a.manifest_desc);
  ASSERT_TRUE(fetched.ok()) << fetched.status().message();
  EXPECT_EQ(*fetched, a.manifest);

  constexpr int64_t kLarge = 4 * 1024 * 1024;
  const std::string large = h.SyntheticManifests(1, kLarge).at(0);
  h.ClearFaults();
  h.SetFault("synthetic=1&count=-1&contains=" + QueryEscape("/v2/" + repo + "/manifests/" + large));
  auto declared = [&](const std::string& digest, int64_t size) {
    Descriptor d;
    d.media_type = std::string(kMediaTypeImageManifest);
    d.digest = digest;
    d.size = size;
    return d;
  };
  struct Case {
    Descriptor desc;
    std::string error;  // empty: read whole
  } cases[] = {
      {declared(large, kLarge), ""},
      {declared(large, 1), large + ": content is larger than the expected 1 bytes"},
      {declared(large, kLarge + 1),
       "content size 4194305 exceeds MaxMetadataBytes 4194304: size exceeds limit"},
      {declared(a.manifest_desc.digest, a.manifest_desc.size + 10),
       a.manifest_desc.digest + ": received " + std::to_string(a.manifest_desc.size) + " of the expected " +
           std::to_string(a.manifest_desc.size + 10) + " bytes"},
  };
  h.ResetProxy();
  for (const Case& c : cases) {
    auto got = r->FetchManifestByDescriptor({}, c.desc);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(static_cast<int64_t>(got->size()), kLarge);
      EXPECT_EQ(base::Sha256Digest(*got), large);
    } else {
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
  // The one over 4 MiB was refused before it was asked for.
  EXPECT_EQ(h.ProxyLog().size(), 3u);
  h.ClearFaults();
}

// A small blob goes up in the request that asks whether the repository has
// it: a new blob takes the mount attempt (202) and the upload (201); one the
// repository holds takes the mount attempt alone (201) and sends no bytes.
TEST(RegistryProxyTest, PushUnlessPresentAsksAndUploadsInOneExchange) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  h.ClearFaults();
  std::string repo = RepoName();
  auto r = OpenAs(h, repo);
  Artifact a = MakeArtifact(repo);

  h.ResetProxy();
  auto src = NewStringSource(a.layer);
  auto pushed = r->PushBlobUnlessPresent({}, a.layer_desc, *src);
  ASSERT_TRUE(pushed.ok()) << pushed.status().message();
  EXPECT_TRUE(*pushed);
  auto log = h.ProxyLog();
  std::vector<std::string> seen;
  for (const auto& req : log) {
    if (req.status != 401) seen.push_back(req.method + " " + std::to_string(req.status));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"POST 202", "PUT 201"}));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().target.find(a.layer_desc.digest.substr(7)), std::string::npos) << log.back().target;

  h.ResetProxy();
  src = NewStringSource(a.layer);
  pushed = r->PushBlobUnlessPresent({}, a.layer_desc, *src);
  ASSERT_TRUE(pushed.ok()) << pushed.status().message();
  EXPECT_FALSE(*pushed);
  log = h.ProxyLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].status, 201);

  StringSink sink;
  base::Status st = r->FetchBlob({}, a.layer_desc, sink);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(sink.data == a.layer);
}

TEST(RegistryProxyTest, RetriesServerErrorsWithBackoff) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  std::string repo = RepoName();
  auto direct = OpenDirect(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*direct, a, "1.0.0");
  using std::chrono::milliseconds;

  Waits waits;
  auto r = OpenAs(h, repo, &waits);
  h.ClearFaults();
  h.SetFault("status=503&count=2&match=GET%20/v2/" + repo + "/manifests/");
  auto m = r->FetchManifest({}, "1.0.0");
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(waits.list, (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));

  // A body is sent again on a repeat: the manifest PUT fails twice, then lands.
  waits.list.clear();
  h.SetFault("status=500&count=2&match=PUT%20/v2/" + repo + "/manifests/");
  base::Status st = r->PushManifest({}, a.manifest_desc, a.manifest, "1.0.1");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_GE(waits.list.size(), 2u);
  auto raw = h.Skopeo({"inspect", "--raw", "docker://" + h.registry_host() + "/" + repo + ":1.0.1"});
  EXPECT_EQ(raw.out, a.manifest) << raw.err;

  // 429 waits as long as Retry-After says, within the ceiling.
  waits.list.clear();
  h.SetFault("status=429&retry_after=10&count=1&match=GET%20/v2/" + repo + "/tags/list");
  h.SetFault("status=429&retry_after=1&count=1&match=GET%20/v2/" + repo + "/tags/list");
  auto tags = r->Tags({});
  ASSERT_TRUE(tags.ok()) << tags.status().message();
  EXPECT_EQ(waits.list, (std::vector<milliseconds>{milliseconds(3000), milliseconds(1000)}));

  // Six answers of 503: five repeats, then the last answer is the error.
  waits.list.clear();
  h.SetFault("status=503&count=6&match=GET%20/v2/" + repo + "/tags/list");
  tags = r->Tags({});
  ASSERT_FALSE(tags.ok());
  EXPECT_NE(tags.status().message().find("response status code 503: unavailable: "), std::string::npos)
      << tags.status().message();
  EXPECT_EQ(waits.list, (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(1000),
                                                   milliseconds(2000), milliseconds(3000)}));
  h.ClearFaults();
}

TEST(RegistryProxyTest, BrokenTransfersFailWithoutCommit) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  std::string repo = RepoName();
  auto direct = OpenDirect(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*direct, a, "1.0.0");

  Waits waits;
  auto r = OpenAs(h, repo, &waits);
  h.ClearFaults();
  h.SetFault("cut=100&match=GET%20/v2/" + repo + "/blobs/");
  StringSink sink;
  base::Status st = r->FetchBlob({}, a.layer_desc, sink);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(sink.committed);

  h.SetFault("drop=1&match=GET%20/v2/" + repo + "/manifests/");
  auto m = r->FetchManifest({}, "1.0.0");
  EXPECT_FALSE(m.ok());
  EXPECT_EQ(m.status().kind(), base::ErrorKind::kNetwork) << m.status().message();
  EXPECT_TRUE(waits.list.empty());  // neither is a time-out or a retryable answer
  h.ClearFaults();
}

TEST(RegistryProxyTest, UserAgentOnEveryRequestAndConnectionsReused) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  std::string repo = RepoName();
  auto direct = OpenDirect(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*direct, a, "1.0.0");

  h.ClearFaults();
  Waits waits;
  auto r = OpenAs(h, repo, &waits);
  h.ResetProxy();
  h.SetFault("status=503&count=1&match=HEAD%20/v2/");
  auto exists = r->BlobExists({}, a.layer_desc);
  ASSERT_TRUE(exists.ok()) << exists.status().message();
  EXPECT_TRUE(*exists);
  ASSERT_TRUE(r->FetchManifest({}, "1.0.0").ok());
  StringSink s1, s2;
  ASSERT_TRUE(r->FetchBlob({}, a.layer_desc, s1).ok());
  ASSERT_TRUE(r->FetchBlob({}, a.config_desc, s2).ok());
  ASSERT_TRUE(r->Tags({}).ok());
  auto log = h.ProxyLog();
  ASSERT_GE(log.size(), 6u);
  for (const auto& req : log) EXPECT_EQ(req.user_agent, kUserAgent) << req.method << " " << req.target;
  testing::ProxyStats stats = h.GetProxyStats();
  EXPECT_EQ(stats.connections, 1) << "requests: " << stats.requests;
  h.ClearFaults();
}

TEST(RegistryProxyTest, BearerPullReusesTokenAndConnection) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBearer, .with_proxy = true});
  std::string repo = RepoName();
  auto direct = OpenDirect(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*direct, a, "1.0.0", Context{}.WithScope(RepositoryScope(repo, true)));

  h.ResetTokenLog();
  h.ResetProxy();
  auto r = OpenAs(h, repo);
  Context pull = Context{}.WithScope(RepositoryScope(repo, false));
  ASSERT_TRUE(r->FetchManifest(pull, "1.0.0").ok());
  StringSink s1, s2;
  ASSERT_TRUE(r->FetchBlob(pull, a.config_desc, s1).ok());
  ASSERT_TRUE(r->FetchBlob(pull, a.layer_desc, s2).ok());
  EXPECT_TRUE(s2.data == a.layer);
  EXPECT_EQ(h.TokenFetchCount(), 1);
  testing::ProxyStats stats = h.GetProxyStats();
  EXPECT_EQ(stats.connections, 1);
  EXPECT_EQ(stats.handshakes, 1);
}

// ---- Bearer tokens ----

TEST(RegistryBearerTest, PushPullWithOneTokenPerScopeSet) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBearer});
  std::string repo = RepoName();
  h.ResetTokenLog();
  auto r = OpenAs(h, repo);
  Artifact a = MakeArtifact(repo);
  Context push = Context{}.WithScope(RepositoryScope(repo, true));
  PushArtifact(*r, a, "1.0.0", push);
  EXPECT_EQ(h.TokenFetchCount(), 1);
  for (const auto& t : h.TokenLog()) {
    EXPECT_EQ(t.user, h.username());
    EXPECT_EQ(t.scopes, std::vector<std::string>{"repository:" + repo + ":pull,push"});
  }
  auto raw = h.Skopeo({"inspect", "--raw", h.DockerRef(repo + ":1.0.0")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(raw.out, a.manifest);

  // A fresh handle pulls with a pull-scoped token, fetched once for all requests.
  h.ResetTokenLog();
  auto puller = OpenAs(h, repo);
  Context pull = Context{}.WithScope(RepositoryScope(repo, false));
  auto m = puller->FetchManifest(pull, "1.0.0");
  ASSERT_TRUE(m.ok()) << m.status().message();
  StringSink s1, s2;
  ASSERT_TRUE(puller->FetchBlob(pull, a.layer_desc, s1).ok());
  ASSERT_TRUE(puller->FetchBlob(pull, a.config_desc, s2).ok());
  auto tags = puller->Tags(pull);
  ASSERT_TRUE(tags.ok()) << tags.status().message();
  EXPECT_EQ(h.TokenFetchCount(), 1);
  EXPECT_TRUE(s1.data == a.layer);
}

TEST(RegistryBearerTest, ConcurrentRequestsShareOneFetch) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBearer});
  std::string repo = RepoName();
  auto r = OpenAs(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*r, a, "1.0.0", Context{}.WithScope(RepositoryScope(repo, true)));
  h.ResetTokenLog();
  auto puller = OpenAs(h, repo);
  Context pull = Context{}.WithScope(RepositoryScope(repo, false));
  std::vector<std::thread> threads;
  std::vector<base::Status> results(3);
  std::vector<StringSink> sinks(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { results[i] = puller->FetchBlob(pull, a.layer_desc, sinks[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(results[i].ok()) << results[i].message();
    EXPECT_TRUE(sinks[i].data == a.layer);
  }
  EXPECT_EQ(h.TokenFetchCount(), 1);
}

TEST(RegistryBearerTest, TokenErrors) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBearer});
  std::string repo = RepoName();
  auto r = Open(h, repo, {h.username(), "wrong"});
  auto tags = r->Tags({});
  ASSERT_FALSE(tags.ok());
  std::string msg = tags.status().message();
  std::string prefix =
      "GET \"https://" + h.host() + "/v2/" + repo + "/tags/list\": GET \"https://" + h.token_host();
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
  EXPECT_NE(msg.find("response status code 401"), std::string::npos) << msg;

  // A pull-only user cannot upload: the registry refuses the token.
  auto reader = Open(h, repo, {h.reader_username(), h.reader_password()});
  Artifact a = MakeArtifact(repo);
  auto src = NewStringSource(a.layer);
  base::Status st = reader->PushBlob(Context{}.WithScope(RepositoryScope(repo, true)), a.layer_desc, *src);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("response status code 401"), std::string::npos) << st.message();
}

// ---- Catalog ----

// A catalog handle on the namespace `ns`, through host().
std::unique_ptr<Catalog> OpenCatalog(const RegistryHarness& h, const std::string& ns, Credential cred,
                                     int page_size = kCatalogPageSize) {
  UseHarnessEnv(h);
  RepositoryOptions opts;
  opts.user_agent = kUserAgent;
  opts.credential_host = h.host();
  opts.credential = std::move(cred);
  auto c = Catalog::New(Reference{h.host(), ns, ""}, std::move(opts), page_size);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// The namespace's repositories, deeper ones too, over the pages the
// registry itself makes; a namespace whose name starts the same is another.
TEST(RegistryProxyTest, CatalogListsANamespaceOverPages) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  const std::string ns = RepoName().substr(2);  // one level: "registryproxytest-..."
  Artifact a = MakeArtifact(ns);
  for (const std::string& repo : {ns + "/b", ns + "/a", ns + "/sub/c", ns + "x/d"}) {
    PushArtifact(*OpenDirect(h, repo), a, "1.0.0");
  }
  h.ResetProxy();
  auto catalog = OpenCatalog(h, ns, {h.username(), h.password()}, 2);
  auto repos = catalog->Repositories({});
  ASSERT_TRUE(repos.ok()) << repos.status().message();
  EXPECT_EQ(*repos, (std::vector<std::string>{ns + "/a", ns + "/b", ns + "/sub/c"}));
  int pages = 0;
  for (const auto& req : h.ProxyLog()) {
    if (req.target.starts_with("/v2/_catalog") && req.status == 200) ++pages;
  }
  EXPECT_GE(pages, 2);  // at least the four repositories above, two a page
}

// Registries that keep their catalog to themselves answer 401 or 403 (this
// account may not), 404, 405 or 501 (no such endpoint): each is marked, so
// that search can say what to do instead; any other failure is not.
TEST(RegistryProxyTest, CatalogRefusalsAreMarked) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  auto catalog = OpenCatalog(h, "refused", {h.username(), h.password()});
  const std::string url = "GET \"https://" + h.host() + "/v2/_catalog?n=100\": response status code ";
  // (Answers of 500 and above are retried first; 501 is marked as well.)
  const std::pair<int, bool> cases[] = {{401, true}, {403, true}, {404, true}, {405, true}, {400, false}};
  for (const auto& [status, refused] : cases) {
    h.ClearFaults();
    h.SetFault("status=" + std::to_string(status) + "&count=-1&match=" + QueryEscape("GET /v2/_catalog"));
    auto repos = catalog->Repositories({});
    ASSERT_FALSE(repos.ok()) << status;
    EXPECT_EQ(repos.status().Is(ErrCatalogRefused()), refused) << status;
    EXPECT_EQ(repos.status().message(),
              url + std::to_string(status) + ": unavailable: fault injected by the test proxy");
  }
  h.ClearFaults();
}

// A listing may hold 10,000 repositories over all its pages, as a tag
// listing may hold 10,000 tags, whichever namespace they are in.
TEST(RegistryProxyTest, CatalogListingStopsAtItsLimit) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .with_proxy = true});
  std::string body = R"({"repositories":[)";
  for (int i = 0; i < 5001; ++i) body += (i > 0 ? ",\"o/r" : "\"o/r") + std::to_string(i) + "\"";
  body += "]}";
  const std::string path = h.work_dir() + "/catalog-page.json";
  std::ofstream(path) << body;
  h.ClearFaults();
  h.SetFault("status=200&count=2&body_file=" + QueryEscape(path) +
             "&header=" + QueryEscape("Link: </v2/_catalog?n=100&last=x>; rel=\"next\"") +
             "&match=" + QueryEscape("GET /v2/_catalog"));
  auto repos = OpenCatalog(h, "limits", {h.username(), h.password()})->Repositories({});
  EXPECT_EQ(repos.status().message(), "catalog exceeds the limit of 10000 repositories");
  h.ClearFaults();
}

// Under Bearer tokens the catalog takes a scope of its own: an account
// whose token does not carry it is refused, as on hosted registries.
TEST(RegistryBearerTest, CatalogNeedsItsOwnScope) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBearer});
  const std::string ns = RepoName().substr(2);
  PushArtifact(*OpenAs(h, ns + "/one"), MakeArtifact(ns), "1.0.0",
               Context{}.WithScope(RepositoryScope(ns + "/one", true)));
  h.ResetTokenLog();
  auto listed = OpenCatalog(h, ns, {h.username(), h.password()})->Repositories({});
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_EQ(*listed, std::vector<std::string>{ns + "/one"});
  ASSERT_FALSE(h.TokenLog().empty());
  EXPECT_EQ(h.TokenLog().back().scopes, std::vector<std::string>{"registry:catalog:*"});

  auto refused = OpenCatalog(h, ns, {h.reader_username(), h.reader_password()})->Repositories({});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().Is(ErrCatalogRefused())) << refused.status().message();
}

// ---- Redirected blob downloads ----

TEST(RegistryRedirectTest, BlobFromAnotherHostGetsNoAuthorization) {
  RegistryHarness& h = RegistryHarness::Shared({.auth = Auth::kBasic, .redirect_blobs = true});
  std::string repo = RepoName();
  auto r = OpenAs(h, repo);
  Artifact a = MakeArtifact(repo);
  PushArtifact(*r, a, "1.0.0");
  h.ResetStaticLog();
  StringSink sink;
  base::Status st = r->FetchBlob({}, a.layer_desc, sink);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(sink.data == a.layer);
  auto log = h.StaticLog();
  ASSERT_FALSE(log.empty());
  for (const auto& req : log) EXPECT_EQ(req.authorization, "") << req.path;
}

}  // namespace
}  // namespace vex::registry
