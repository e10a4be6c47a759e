// The graph copy in process, against a repository held in memory: what it
// sends, in which order, what it skips, and what it refuses from a target
// whose content does not match its descriptors.
#include "registry/memory_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "registry/content_support.h"
#include "registry/copy.h"

namespace vex::registry {
namespace {

namespace fs = std::filesystem;

using testing::Blob;

class MemoryCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("memory-copy-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(*dir));
  }

  std::unique_ptr<FileStore> Store(const std::string& sub) {
    auto store = FileStore::New(dir_->path() + "/" + sub, kMaxMetadataBytes);
    EXPECT_TRUE(store.ok());
    return std::move(*store);
  }

  // A store holding a manifest of the given layers, tagged `tag`.
  Descriptor Pack(FileStore& store, const std::vector<std::pair<std::string, std::string>>& layers,
                  const std::string& tag) {
    return testing::PackLayers(store, layers, tag);
  }

  // Copy options whose hook records the digests it is called with.
  CopyOptions Recording(std::vector<std::string>* digests) {
    CopyOptions opts;
    opts.post_copy = [this, digests](const Descriptor& d) {
      std::lock_guard<std::mutex> lock(mu_);
      digests->push_back(d.digest);
    };
    return opts;
  }

  std::mutex mu_;
  std::optional<base::TempDir> dir_;
};

TEST_F(MemoryCopyTest, PushThenPullRoundTrip) {
  auto src = Store("src");
  std::vector<std::pair<std::string, std::string>> layers;
  for (int i = 0; i < 7; ++i) layers.push_back({"f" + std::to_string(i), std::string(100000 + i, 'a' + i)});
  const Descriptor manifest = Pack(*src, layers, "v1");
  MemoryTarget target;

  std::vector<std::string> pushed;
  auto root = CopyToRepository(Context{}, *src, "v1", target, "v1", Recording(&pushed));
  ASSERT_TRUE(root.ok()) << root.status().message();
  EXPECT_EQ(root->digest, manifest.digest);
  ASSERT_EQ(pushed.size(), 9u);  // 7 layers, the config, then the manifest
  EXPECT_EQ(pushed.back(), manifest.digest);
  EXPECT_EQ(target.counts().blob_pushes, 8);
  EXPECT_EQ(*target.Tags(Context{}), std::vector<std::string>{"v1"});
  for (const auto& [title, bytes] : layers) EXPECT_EQ(target.Content(Blob(bytes).digest), bytes);

  auto dst = Store("dst");
  std::vector<std::string> pulled;
  auto got = CopyFromRepository(Context{}, target, "v1", *dst, "v1", Recording(&pulled));
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(pulled.size(), 9u);
  EXPECT_EQ(pulled.back(), manifest.digest);
  EXPECT_EQ(target.counts().blob_fetches, 7);  // the empty config is known, never fetched
  for (const auto& [title, bytes] : layers) EXPECT_EQ(*base::ReadFile(dir_->path() + "/dst/" + title), bytes);

  // Every blob is there now: pushing under another tag sends the manifest alone.
  std::vector<std::string> again;
  ASSERT_TRUE(CopyToRepository(Context{}, *src, "v1", target, "v2", Recording(&again)).ok());
  EXPECT_EQ(again, std::vector<std::string>{manifest.digest});
  EXPECT_EQ(target.counts().blob_pushes, 8);
  EXPECT_EQ(*target.Tags(Context{}), (std::vector<std::string>{"v1", "v2"}));
}

// A target that answers with other bytes than its descriptors name is
// refused, and nothing of what it sent is left in the store.
TEST_F(MemoryCopyTest, ContentThatDoesNotMatchItsDescriptorIsRefused) {
  auto src = Store("src");
  const std::string layer(5000, 'x');
  const Descriptor manifest = Pack(*src, {{"layer.bin", layer}}, "v1");
  MemoryTarget target;
  ASSERT_TRUE(CopyToRepository(Context{}, *src, "v1", target, "v1", {}).ok());

  target.PutBlob(Blob(layer).digest, std::string(5000, 'y'));
  auto dst = Store("dst");
  auto got = CopyFromRepository(Context{}, target, "v1", *dst, "v1", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "failed to perform \"Fetch\" on source: " + Blob(layer).digest +
                                        ": mismatched digest: the content hashes to " +
                                        base::Sha256Digest(std::string(5000, 'y')));
  EXPECT_FALSE(fs::exists(dir_->path() + "/dst/layer.bin"));

  target.PutManifest(manifest.digest, manifest.media_type, "{}", "v2");
  auto dst2 = Store("dst2");
  auto lied = CopyFromRepository(Context{}, target, "v2", *dst2, "v2", {});
  ASSERT_FALSE(lied.ok());
  EXPECT_EQ(lied.status().message(),
            "failed to perform \"FetchReference\" on source: v2: mismatched digest: "
            "the content hashes to " +
                base::Sha256Digest("{}"));
}

// A pull copies only the nodes its select picks; the others are never
// fetched.
TEST_F(MemoryCopyTest, SelectLeavesTheOtherNodes) {
  auto src = Store("src");
  const std::vector<std::pair<std::string, std::string>> layers = {
      {"a", std::string(3000, 'a')}, {"b", std::string(3000, 'b')}, {"c", std::string(3000, 'c')}};
  Pack(*src, layers, "v1");
  MemoryTarget target;
  ASSERT_TRUE(CopyToRepository(Context{}, *src, "v1", target, "v1", {}).ok());

  auto dst = Store("dst");
  CopyOptions opts;
  opts.select = [](const ManifestLinks& links) -> base::Result<std::vector<Descriptor>> {
    std::vector<Descriptor> picked{links.layers.at(1)};
    if (links.config) picked.push_back(*links.config);
    return picked;
  };
  auto got = CopyFromRepository(Context{}, target, "v1", *dst, "v1", opts);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(target.counts().blob_fetches, 1);
  EXPECT_FALSE(fs::exists(dir_->path() + "/dst/a"));
  EXPECT_EQ(*base::ReadFile(dir_->path() + "/dst/b"), layers[1].second);
  EXPECT_FALSE(fs::exists(dir_->path() + "/dst/c"));
}

// A manifest an index names is read no further than its declared size: the
// first one that is larger stops the copy before any other is fetched.
TEST_F(MemoryCopyTest, ManifestLargerThanDeclaredStopsTheCopy) {
  MemoryTarget target;
  nlohmann::json index = {{"schemaVersion", 2},
                          {"mediaType", std::string(kMediaTypeImageIndex)},
                          {"manifests", nlohmann::json::array()}};
  std::vector<std::string> children;
  for (int i = 0; i < 3; ++i) {
    const std::string child =
        R"({"schemaVersion":2,"layers":[],"n":")" + std::string(1 << 20, static_cast<char>('a' + i)) + "\"}";
    children.push_back(base::Sha256Digest(child));
    target.PutManifest(children.back(), std::string(kMediaTypeImageManifest), child, "");
    index["manifests"].push_back(
        {{"mediaType", std::string(kMediaTypeImageManifest)}, {"digest", children.back()}, {"size", 1}});
  }
  const std::string bytes = index.dump();
  target.PutManifest(base::Sha256Digest(bytes), std::string(kMediaTypeImageIndex), bytes, "v1");

  auto dst = Store("dst");
  auto got = CopyFromRepository(Context{}, target, "v1", *dst, "v1", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "failed to perform \"Fetch\" on source: " + children.front() +
                                        ": content is larger than the expected 1 bytes");
  EXPECT_EQ(target.counts().manifest_fetches, 2);  // the index and its first child
}

TEST_F(MemoryCopyTest, UnknownTagAndCancelledContext) {
  MemoryTarget target;
  auto dst = Store("dst");
  auto missing = CopyFromRepository(Context{}, target, "v9", *dst, "v9", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().IsNotFound());
  EXPECT_EQ(missing.status().message(), "failed to perform \"FetchReference\" on source: v9: not found");

  auto src = Store("src");
  Pack(*src, {{"a", "aaaa"}}, "v1");
  Context cancelled;
  cancelled.cancelled->store(true);
  auto stopped = CopyToRepository(cancelled, *src, "v1", target, "v1", {});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.status().kind(), base::ErrorKind::kCancelled);
  auto tags = target.Tags(Context{});
  ASSERT_TRUE(tags.ok());
  EXPECT_TRUE(tags->empty());
}

}  // namespace
}  // namespace vex::registry
