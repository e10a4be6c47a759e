// References, digests, descriptors and byte sources.
#include <gtest/gtest.h>

#include "base/files.h"
#include "registry/types.h"

namespace vex::registry {
namespace {

TEST(ReferenceTest, ParseTable) {
  struct Case {
    std::string text;
    // The last of these takes either a tag or a digest and is empty when the text has neither.
    // They are compared only when the error is empty, which marks a text that must parse.
    std::string registry, repository, reference;
    std::string error;
  };
  const std::string digest = std::string(kEmptyJSONDigest);
  const std::vector<Case> cases = {
      {"registry.example/ns/my-skill", "registry.example", "ns/my-skill", "", ""},
      {"127.0.0.1:5000/ns/my-skill:1.2.0", "127.0.0.1:5000", "ns/my-skill", "1.2.0", ""},
      {"localhost/a/b/c@" + digest, "localhost", "a/b/c", digest, ""},
      {"h/ns/a__b.c-d--e/x_y", "h", "ns/a__b.c-d--e/x_y", "", ""},
      {"[::1]:5000/ns/a", "[::1]:5000", "ns/a", "", ""},
      {"/ns/a", "", "", "", R"(invalid reference: invalid registry "")"},
      {"https://h/ns/a", "", "", "", R"(invalid reference: invalid repository "/h/ns/a")"},
      {"h//ns/a", "", "", "", R"(invalid reference: invalid repository "/ns/a")"},
      {"user@h/ns/a", "", "", "", R"(invalid reference: invalid registry "user@h")"},
      // A password typed into the registry text is never echoed.
      {"user:s3cret@h:5000/ns/a", "", "", "", R"(invalid reference: invalid registry "user:***@h:5000")"},
      {"h:port/ns/a", "", "", "", R"(invalid reference: invalid registry "h:port")"},
      {"h o/ns/a", "", "", "", R"(invalid reference: invalid registry "h o")"},
      {"h/NS/a", "", "", "", R"(invalid reference: invalid repository "NS/a")"},
      {"h/ns/a-", "", "", "", R"(invalid reference: invalid repository "ns/a-")"},
      {"h/ns/a...b", "", "", "", R"(invalid reference: invalid repository "ns/a...b")"},
      {"h/ns/a___b", "", "", "", R"(invalid reference: invalid repository "ns/a___b")"},
      {"h/ns/a:bad tag", "", "", "", R"(invalid reference: invalid tag "bad tag")"},
      {"h/ns/a@sha256:XYZ", "", "", "", R"(invalid reference: invalid digest "sha256:XYZ")"},
      {"justahost", "", "", "", "invalid reference: missing registry or repository"},
  };
  for (const auto& c : cases) {
    auto got = Reference::Parse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.status().message(), c.error);
      EXPECT_TRUE(got.status().IsInvalid());
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(got->registry, c.registry);
    EXPECT_EQ(got->repository, c.repository);
    EXPECT_EQ(got->reference, c.reference);
    // String must restore the input exactly, so it has to choose ':' before a tag and '@' before a
    // digest.
    EXPECT_EQ(got->String(), c.text);
  }
}

TEST(DigestTest, Validate) {
  EXPECT_TRUE(ValidateDigest(kEmptyJSONDigest).ok());
  // One digit short, then uppercase hex, then another algorithm's prefix: the only accepted shape
  // is sha256 with 64 lowercase hex digits.
  EXPECT_FALSE(ValidateDigest("sha256:" + std::string(63, 'a')).ok());
  EXPECT_FALSE(ValidateDigest("sha256:" + std::string(64, 'A')).ok());
  EXPECT_FALSE(ValidateDigest("sha512:" + std::string(64, 'a')).ok());
  EXPECT_FALSE(ValidateDigest("").ok());
}

TEST(DescriptorTest, JsonMemberOrderAndRoundTrip) {
  Descriptor d;
  d.media_type = "application/vnd.oci.image.layer.v1.tar+gzip";
  d.digest = std::string(kEmptyJSONDigest);
  d.size = 2;
  d.artifact_type = "application/vnd.example";
  // Given in reverse order on purpose; the JSON below must list a before b.
  d.annotations = {{"b", "2"}, {"a", "1"}};
  d.data = "{}";
  // The text is compared as a whole because member order is part of the contract: a manifest's
  // digest depends on its bytes. The data member travels as base64, so "{}" is written as "e30="
  // and decoded again on the way back.
  EXPECT_EQ(
      base::json::Write(DescriptorToJson(d), {.indent = 0}),
      R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","artifactType":"application/vnd.example",)"
      R"("digest":")" +
          d.digest + R"(","size":2,"annotations":{"a":"1","b":"2"},"data":"e30="})");
  auto back = DescriptorFromJson(DescriptorToJson(d));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->data, d.data);
  EXPECT_EQ(back->annotations, d.annotations);
  EXPECT_EQ(back->artifact_type, d.artifact_type);

  // Empty artifact type, annotations and data are left out of the JSON, while a size of 0 is still
  // written.
  Descriptor plain;
  plain.media_type = "m";
  plain.digest = d.digest;
  EXPECT_EQ(base::json::Write(DescriptorToJson(plain), {.indent = 0}),
            R"({"mediaType":"m","digest":")" + d.digest + R"(","size":0})");

  // A size given as a string is refused and not converted; the next two do the same for data that
  // is not base64 and for an annotation whose value is a number.
  EXPECT_FALSE(DescriptorFromJson(base::json::Value::parse(R"({"size":"2"})")).ok());
  EXPECT_FALSE(DescriptorFromJson(base::json::Value::parse(R"({"data":"not base64!"})")).ok());
  EXPECT_FALSE(DescriptorFromJson(base::json::Value::parse(R"({"annotations":{"a":1}})")).ok());
}

// Reads to the end through a buffer of only three bytes, so a source must keep its position across
// calls: "hello world" needs at least four reads before the one that returns 0. A failed read is
// recorded and also ends the loop, which would otherwise spin on a source that keeps failing.
std::string Drain(BlobSource& s) {
  std::string out;
  char buf[3];
  while (true) {
    auto n = s.Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(BlobSourceTest, StringAndFileSourcesRewind) {
  auto s = NewStringSource("hello world");
  EXPECT_EQ(Drain(*s), "hello world");
  // The first Drain left the source at its end, so the second can return the full text only if
  // Rewind really went back to the start.
  ASSERT_TRUE(s->Rewind());
  EXPECT_EQ(Drain(*s), "hello world");

  auto dir = base::TempDir::Create("vex-types-test");
  ASSERT_TRUE(dir.ok());
  std::string path = dir->path() + "/blob";
  ASSERT_TRUE(base::WriteFileAtomic(path, "file bytes", 0644).ok());
  auto f = NewFileSource(path);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Drain(**f), "file bytes");
  ASSERT_TRUE((*f)->Rewind());
  EXPECT_EQ(Drain(**f), "file bytes");
  // A missing file is reported when the source is created, not at the first Read.
  EXPECT_TRUE(NewFileSource(dir->path() + "/missing").status().IsNotFound());
}

TEST(ContextTest, WithScopeSharesCancellation) {
  Context ctx;
  // WithScope returns a new context and leaves ctx without scopes, so a scope added for one
  // operation does not leak into others made from the same parent.
  Context scoped = ctx.WithScope(RepositoryScope("ns/a", true));
  EXPECT_EQ(scoped.scopes, std::vector<std::string>{"repository:ns/a:pull,push"});
  EXPECT_TRUE(ctx.scopes.empty());
  EXPECT_EQ(RepositoryScope("ns/a", false), "repository:ns/a:pull");
  // Set through the parent after the scoped context was made. The scoped one sees it because both
  // hold the same flag; with a copied flag, work under the scoped context would go on after a
  // cancellation.
  ctx.cancelled->store(true);
  EXPECT_TRUE(scoped.IsCancelled());
}

TEST(IsValidTagTest, FollowsTheTagGrammar) {
  // 128 characters is the longest tag accepted; the last check in this test adds one more and must
  // fail.
  const std::string longest(128, 'a');
  for (const std::string& ok : {std::string("1.0.0"), std::string("latest"), std::string("v2_rc-1"),
                                std::string("_x"), longest}) {
    EXPECT_TRUE(IsValidTag(ok)) << ok;
  }
  // A dot or a dash is fine later in a tag but not as its first character, whereas an underscore
  // may lead, as "_x" above shows.
  for (const char* bad : {"", "bad tag", ".1", "-x", "a/b", "a:b"}) EXPECT_FALSE(IsValidTag(bad)) << bad;
  EXPECT_FALSE(IsValidTag(std::string(129, 'a')));
}

}  // namespace
}  // namespace vex::registry
