/*
 * Exercises a store that keeps titled blobs as files under a root directory and untitled ones in
 * memory up to a size limit, and the packing of manifests into it. Each test gets a fresh
 * temporary directory and a store over a root inside it, so files placed beside the root show what
 * happens outside it. Blobs go in whole, through a sink that is written and then committed, or as
 * files already on disk, and are looked up again by descriptor or tag. The manifest tests first
 * swap in a store with a larger limit, because a packed manifest is itself an untitled blob.
 */
#include "registry/store.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/sha256.h"
#include "registry/content_support.h"
#include "registry/copy.h"

namespace vex::registry {
namespace {

namespace fs = std::filesystem;

using testing::Blob;

// The temporary directory holds the root as a child, which leaves room beside it for input files
// and for targets that a write must not reach.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("store-test-");
    ASSERT_TRUE(dir.ok()) << dir.status().message();
    dir_.emplace(std::move(*dir));
    root_ = dir_->path() + "/root";
    // Four bytes is small enough that a five-byte literal crosses the limit. The root itself is
    // not created here: the directory is still empty after an untitled push.
    auto store = FileStore::New(root_, 4);
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = std::move(*store);
  }

  // Replaces the store with a new one over the same root. Call it before pushing anything, since
  // untitled blobs live in the memory of the store that is dropped here.
  void UseMetadataLimit() {
    auto store = FileStore::New(root_, kMaxMetadataBytes);
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the store's root must not vanish while the store still exists.
  std::optional<base::TempDir> dir_;
  std::string root_;
  std::unique_ptr<FileStore> store_;
};

TEST_F(FileStoreTest, TitledBlobBecomesFileUnderRoot) {
  Descriptor d = Blob("hello world", "sub/dir/layer");
  // These 11 bytes are well over the limit of 4, which binds only blobs without a title. The
  // missing parent directories sub/dir are created on the way.
  ASSERT_TRUE(store_->PushBytes(d, "hello world").ok());
  auto content = base::ReadFile(root_ + "/sub/dir/layer");
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "hello world");
  EXPECT_TRUE(store_->Exists(d));
  auto back = store_->FetchBytes(d);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "hello world");
}

TEST_F(FileStoreTest, UntitledBlobStaysInMemoryUpToLimit) {
  Descriptor small = Blob("{}");
  ASSERT_TRUE(store_->PushBytes(small, "{}").ok());
  EXPECT_TRUE(fs::is_empty(dir_->path()));
  auto bytes = store_->FetchBytes(small);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "{}");

  base::Status st = store_->PushBytes(Blob("12345"), "12345");
  EXPECT_EQ(st.message(), "content size 5 exceeds push size limit 4: size exceeds limit");
}

TEST_F(FileStoreTest, TitlesOutsideRootAreRefused) {
  // The titles climb out at once, climb out only after a harmless first step (a/../../escape ends
  // one level above the root), name an absolute path elsewhere, and name the root's own parent.
  for (std::string title : {"../escape", "a/../../escape", "/etc/passwd-copy", ".."}) {
    base::Status st = store_->PushBytes(Blob("x", title), "x");
    EXPECT_EQ(st.message(), "failed to resolve path for writing: path traversal disallowed") << title;
  }
  // An absolute title inside the root is taken as it is.
  ASSERT_TRUE(store_->PushBytes(Blob("y", root_ + "/abs"), "y").ok());
  EXPECT_TRUE(fs::exists(root_ + "/abs"));
}

TEST_F(FileStoreTest, PlantedLinksAreNeverWrittenThrough) {
  std::string outside = dir_->path() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(root_);
  base::WriteFileAtomic(outside + "/victim", "keep", 0644);
  // A link in the blob's own place is replaced by the blob.
  fs::create_symlink(outside + "/victim", root_ + "/layer");
  ASSERT_TRUE(store_->PushBytes(Blob("new", "layer"), "new").ok());
  // Writing through the link would have changed the victim. It keeps its text, and the link is now
  // a regular file holding the blob.
  EXPECT_EQ(*base::ReadFile(outside + "/victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(root_ + "/layer"));
  EXPECT_EQ(*base::ReadFile(root_ + "/layer"), "new");
  // A parent directory that links out of the root is refused.
  fs::create_directory_symlink(outside, root_ + "/sub");
  // By its text alone sub/x lies under the root, so a check of the title's spelling would let it
  // pass; the refusal depends on where the directory really leads.
  base::Status st = store_->PushBytes(Blob("abc", "sub/x"), "abc");
  EXPECT_EQ(st.message(), "failed to resolve path for writing: path traversal disallowed");
  EXPECT_FALSE(fs::exists(outside + "/x"));
}

TEST_F(FileStoreTest, SecondBlobWithSameTitleIsDuplicate) {
  ASSERT_TRUE(store_->PushBytes(Blob("one", "name"), "one").ok());
  base::Status st = store_->PushBytes(Blob("two", "name"), "two");
  EXPECT_EQ(st.message(), "name: duplicate name");
  // The refused push must leave the first blob's file as it was.
  EXPECT_EQ(*base::ReadFile(root_ + "/name"), "one");
}

TEST_F(FileStoreTest, MismatchRemovesPartialFileAndFreesTitle) {
  struct Case {
    std::string declared;
    std::string written;
  };
  // Same length with another digest, one byte short, and one byte too long. The failure may come
  // from Write or from Commit, so Commit is called only while the status is still good.
  for (const Case& c : {Case{"abc", "abd"}, Case{"abc", "ab"}, Case{"abc", "abcd"}}) {
    Descriptor d = Blob(c.declared, "file");
    auto sink = store_->Writer(d);
    ASSERT_TRUE(sink.ok());
    base::Status st = (*sink)->Write(c.written);
    if (st.ok()) st = (*sink)->Commit();
    EXPECT_FALSE(st.ok()) << c.written;
    // Destroys the sink before looking at the disk, so any clean-up it does at the end of its life
    // has happened by then.
    sink->reset();
    EXPECT_FALSE(fs::exists(root_ + "/file")) << c.written;
    EXPECT_FALSE(store_->Exists(d));
  }
  // The same title is accepted after three failures, so a failed write must give its title back
  // and not leave it reserved as a duplicate.
  EXPECT_TRUE(store_->PushBytes(Blob("abc", "file"), "abc").ok());
}

TEST_F(FileStoreTest, AddHashesFileAndTagsResolve) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_->path() + "/input", "layer bytes", 0644).ok());
  auto d = store_->Add("my-skill", "application/x-test", dir_->path() + "/input");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->digest, base::Sha256Digest("layer bytes"));
  // The size is taken from the file: "layer bytes" has 11 characters. The caller supplies only the
  // title, the media type and the path.
  EXPECT_EQ(d->size, 11);
  EXPECT_EQ(d->Title(), "my-skill");

  EXPECT_EQ(store_->Add("my-skill", "x", dir_->path() + "/input").status().message(),
            "my-skill: duplicate name");
  EXPECT_EQ(store_->Tag(*d, "").message(), "missing reference");
  ASSERT_TRUE(store_->Tag(*d, "1.0.0").ok());
  auto resolved = store_->Resolve("1.0.0");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->digest, d->digest);
  EXPECT_TRUE(store_->Resolve("2.0.0").status().IsNotFound());
  // A tag can point only at content the store holds, so a descriptor that was never added is
  // refused.
  EXPECT_FALSE(store_->Tag(Blob("unknown"), "x").ok());
}

TEST_F(FileStoreTest, AddKnownChecksSize) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_->path() + "/input", "12345", 0644).ok());
  Descriptor d = Blob("12345", "layer");
  // The digest still belongs to the five bytes, so only the size disagrees with the file. The
  // retry below with size 5 uses the same title, which the refusal therefore must not have taken.
  d.size = 4;
  EXPECT_FALSE(store_->AddKnown(d, dir_->path() + "/input").ok());
  d.size = 5;
  ASSERT_TRUE(store_->AddKnown(d, dir_->path() + "/input").ok());
  auto source = store_->Open(d);
  ASSERT_TRUE(source.ok());
  char buf[16];
  auto n = (*source)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "12345");
}

TEST_F(FileStoreTest, ClosedStoreRefusesWork) {
  ASSERT_TRUE(store_->Close().ok());
  EXPECT_FALSE(store_->PushBytes(Blob("{}"), "{}").ok());
  // After Close a lookup answers false and reports no error, so a caller cannot tell a closed
  // store from a missing blob by Exists alone.
  EXPECT_FALSE(store_->Exists(Blob("{}")));
}

// ---------------------------------------------------------------------------

TEST_F(FileStoreTest, PackManifestWritesCompactOrderedJson) {
  UseMetadataLimit();
  // This layer is only described and never pushed: packing copies its descriptor into the manifest
  // without needing the content in the store.
  Descriptor layer = Blob("layer", "my-skill");
  layer.media_type = "application/vnd.agent.skill.content.v1.tar+gzip";
  PackOptions opts;
  opts.artifact_type = "application/vnd.agent.skill.v1+json";
  opts.layers = {layer};
  opts.annotations = {{"org.opencontainers.image.created", "2026-01-02T03:04:05Z"}, {"b", "<&>"}, {"a", "1"}};
  auto desc = PackManifest(*store_, opts);
  ASSERT_TRUE(desc.ok()) << desc.status().message();

  std::string expected =
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
      "\"artifactType\":\"application/vnd.agent.skill.v1+json\","
      "\"config\":{\"mediaType\":\"application/vnd.oci.empty.v1+json\","
      "\"digest\":\"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\","
      "\"size\":2,\"data\":\"e30=\"},"
      "\"layers\":[{\"mediaType\":\"application/vnd.agent.skill.content.v1.tar+gzip\","
      "\"digest\":\"" +
      layer.digest +
      "\",\"size\":5,\"annotations\":{\"org.opencontainers.image.title\":\"my-skill\"}}],"
      "\"annotations\":{\"a\":\"1\",\"b\":\"\\u003c\\u0026\\u003e\","
      "\"org.opencontainers.image.created\":\"2026-01-02T03:04:05Z\"}}";
  auto bytes = store_->FetchBytes(*desc);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, expected);
  // The digest covers the exact bytes, so a change in member order, spacing or escaping would give
  // the same manifest another identity.
  EXPECT_EQ(desc->digest, base::Sha256Digest(expected));
  EXPECT_EQ(desc->size, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(desc->media_type, kMediaTypeImageManifest);

  // Only digest and size are filled in, which is enough for Exists to find the blob.
  Descriptor config;
  config.digest = std::string(kEmptyJSONDigest);
  config.size = 2;
  EXPECT_TRUE(store_->Exists(config));  // the empty config was stored too
}

TEST_F(FileStoreTest, PackManifestChecksCreatedTime) {
  UseMetadataLimit();
  PackOptions opts;
  opts.artifact_type = "application/x";
  // Accepted forms include fractional seconds, a numeric offset, 29 February in a leap year and a
  // leap second of 60. All passes share one store, so an empty config already stored by an earlier
  // pass must not make a later one fail.
  for (std::string good : {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.123+01:00", "2024-02-29T23:59:60Z"}) {
    opts.annotations = {{"org.opencontainers.image.created", good}};
    EXPECT_TRUE(PackManifest(*store_, opts).ok()) << good;
  }
  // These fail on a space in place of the T, month 13, 29 February in a common year, plain words,
  // and a missing zone.
  for (std::string bad : {"2026-01-02 03:04:05Z", "2026-13-02T03:04:05Z", "2023-02-29T00:00:00Z", "yesterday",
                          "2026-01-02T03:04:05"}) {
    opts.annotations = {{"org.opencontainers.image.created", bad}};
    auto r = PackManifest(*store_, opts);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.status().message().find("invalid date and time format"), std::string::npos);
  }
}

}  // namespace
}  // namespace vex::registry
