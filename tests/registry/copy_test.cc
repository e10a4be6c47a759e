#include "registry/copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/sha256.h"
#include "registry/content_support.h"
#include "registry/repository.h"
#include "support/registry_harness.h"

namespace vex::registry {
namespace {

namespace fs = std::filesystem;

using testing::Blob;

// Collects the hook's calls from the transfer threads.
struct HookLog {
  std::mutex mu;
  std::vector<Descriptor> calls;
  CopyOptions Options() {
    CopyOptions opts;
    opts.post_copy = [this](const Descriptor& d) {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(d);
    };
    return opts;
  }
};

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = &testing::RegistryHarness::Shared();
    setenv("SSL_CERT_FILE", harness_->ca_file().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    auto dir = base::TempDir::Create("copy-test-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(*dir));
  }

  std::unique_ptr<Repository> Repo(const std::string& path) {
    auto ref = Reference::Parse(harness_->host() + "/" + path);
    EXPECT_TRUE(ref.ok()) << ref.status().message();
    RepositoryOptions opts;
    opts.user_agent = "copy-test";
    opts.credential_host = harness_->host();
    opts.credential = {harness_->username(), harness_->password()};
    auto repo = Repository::New(*ref, opts);
    EXPECT_TRUE(repo.ok()) << repo.status().message();
    return std::move(*repo);
  }

  std::unique_ptr<FileStore> Store(const std::string& sub, int64_t limit = kMaxMetadataBytes) {
    auto store = FileStore::New(dir_->path() + "/" + sub, limit);
    EXPECT_TRUE(store.ok());
    return std::move(*store);
  }

  // A store holding a manifest of the given layers, tagged `tag`.
  Descriptor Pack(FileStore& store, const std::vector<std::pair<std::string, std::string>>& layers,
                  const std::string& tag) {
    return testing::PackLayers(store, layers, tag);
  }

  testing::RegistryHarness* harness_ = nullptr;
  std::optional<base::TempDir> dir_;
};

TEST_F(CopyTest, PushThenPullRoundTrip) {
  auto src = Store("src");
  std::vector<std::pair<std::string, std::string>> layers;
  for (int i = 0; i < 7; ++i) layers.push_back({"f" + std::to_string(i), std::string(1000 + i, 'a' + i)});
  Descriptor manifest = Pack(*src, layers, "v1");
  auto repo = Repo("copy/roundtrip");

  HookLog pushed;
  auto root = CopyToRepository(Context{}, *src, "v1", *repo, "v1", pushed.Options());
  ASSERT_TRUE(root.ok()) << root.status().message();
  EXPECT_EQ(root->digest, manifest.digest);
  ASSERT_EQ(pushed.calls.size(), 9u);  // 7 layers, config, manifest
  EXPECT_EQ(pushed.calls.back().digest, manifest.digest);

  auto raw = harness_->Skopeo({"inspect", "--raw", harness_->DockerRef("copy/roundtrip:v1")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_NE(raw.out.find("\"artifactType\":\"application/x-test\""), std::string::npos);

  auto dst = Store("dst");
  HookLog pulled;
  auto got = CopyFromRepository(Context{}, *repo, "v1", *dst, "v1", pulled.Options());
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(pulled.calls.size(), 9u);
  EXPECT_EQ(pulled.calls.back().digest, manifest.digest);
  for (const auto& [title, bytes] : layers) {
    EXPECT_EQ(*base::ReadFile(dir_->path() + "/dst/" + title), bytes);
  }
  auto resolved = dst->Resolve("v1");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->digest, manifest.digest);

  // The registry has every blob now: a second push sends only the manifest.
  HookLog again;
  ASSERT_TRUE(CopyToRepository(Context{}, *src, "v1", *repo, "v2", again.Options()).ok());
  ASSERT_EQ(again.calls.size(), 1u);
  EXPECT_EQ(again.calls[0].digest, manifest.digest);
  auto v2 = harness_->Skopeo({"inspect", "--raw", harness_->DockerRef("copy/roundtrip:v2")});
  EXPECT_EQ(v2.exit_code, 0) << v2.err;
}

TEST_F(CopyTest, FailuresNameOperationAndSide) {
  auto src = Store("src");
  Pack(*src, {{"../outside", "escaping layer"}}, "bad-title");
  Pack(*src, {{"", std::string(100, 'u')}}, "untitled");
  auto repo = Repo("copy/failures");
  ASSERT_TRUE(CopyToRepository(Context{}, *src, "bad-title", *repo, "bad-title", {}).ok());
  ASSERT_TRUE(CopyToRepository(Context{}, *src, "untitled", *repo, "untitled", {}).ok());

  struct Case {
    std::string tag;
    int64_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"nope", kMaxMetadataBytes,
       "failed to perform \"FetchReference\" on source: " + harness_->host() +
           "/copy/failures:nope: not found"},
      {"bad-title", kMaxMetadataBytes,
       "failed to perform \"Push\" on destination: failed to resolve path for writing: path traversal "
       "disallowed"},
      {"untitled", 50,
       "failed to perform \"Push\" on destination: content size 100 exceeds push size limit 50: size exceeds "
       "limit"},
  };
  for (const Case& c : cases) {
    auto dst = Store("dst-" + c.tag, c.limit);
    auto got = CopyFromRepository(Context{}, *repo, c.tag, *dst, c.tag, {});
    ASSERT_FALSE(got.ok()) << c.tag;
    EXPECT_EQ(got.status().message(), c.want);
  }
  EXPECT_FALSE(fs::exists(dir_->path() + "/outside"));

  auto missing = CopyToRepository(Context{}, *src, "no-such-tag", *repo, "x", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "failed to perform \"Resolve\" on source: no-such-tag: not found");
}

// The byte reports of a copy: each blob's bytes as they stream, in pieces,
// summing to its size; an upload repeated after a 503 takes back what the
// first attempt reported. The manifest is only seen by the hook.
TEST_F(CopyTest, BytesAreReportedAsTheyStream) {
  testing::RegistryOptions proxied;
  proxied.with_proxy = true;
  testing::RegistryHarness& h = testing::RegistryHarness::Shared(proxied);
  h.ApplyClientEnv();
  harness_ = &h;
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto src = Store("src");
  Descriptor manifest = Pack(*src, {{"big.bin", big}}, "v1");
  const std::string big_digest = base::Sha256Digest(big);

  struct Reports {
    std::mutex mu;
    std::map<std::string, std::vector<int64_t>> by_digest;
    CopyOptions Options() {
      CopyOptions opts;
      opts.on_bytes = [this](const Descriptor& d, int64_t n) {
        std::lock_guard<std::mutex> lock(mu);
        by_digest[d.digest].push_back(n);
      };
      return opts;
    }
    int64_t Sum(const std::string& digest) {
      int64_t sum = 0;
      for (int64_t n : by_digest[digest]) sum += n;
      return sum;
    }
  };

  // The big blob's upload is answered 503 once, after its body was sent.
  h.SetFault("status=503&count=1&match=PUT%20/v2/copy/streamed/blobs/uploads/&contains=" +
             big_digest.substr(7));
  Reports pushed;
  auto repo = Repo("copy/streamed");
  auto root = CopyToRepository(Context{}, *src, "v1", *repo, "v1", pushed.Options());
  h.ClearFaults();
  ASSERT_TRUE(root.ok()) << root.status().message();
  const std::vector<int64_t>& up = pushed.by_digest[big_digest];
  EXPECT_GT(up.size(), 2u);
  EXPECT_EQ(std::count_if(up.begin(), up.end(), [](int64_t n) { return n < 0; }), 1)
      << "one attempt taken back";
  EXPECT_EQ(pushed.Sum(big_digest), static_cast<int64_t>(big.size()));
  EXPECT_EQ(pushed.by_digest.count(manifest.digest), 0u);

  Reports pulled;
  auto dst = Store("dst");
  ASSERT_TRUE(CopyFromRepository(Context{}, *repo, "v1", *dst, "v1", pulled.Options()).ok());
  EXPECT_GT(pulled.by_digest[big_digest].size(), 2u);
  EXPECT_EQ(pulled.Sum(big_digest), static_cast<int64_t>(big.size()));
  EXPECT_EQ(pulled.by_digest.count(manifest.digest), 0u);
}

}  // namespace
}  // namespace vex::registry
