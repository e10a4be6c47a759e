// Signing and checking against a repository held in memory: what passes,
// each refusal with its mark and text (no signature, none by a trusted key,
// one for another artifact), a second signature beside the first, and what
// a hostile registry serves under the signature tag.
#include "trust/verifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "registry/memory_target.h"
#include "trust/signer.h"

namespace vex::trust {
namespace {

using registry::Context;
using registry::MemoryTarget;

constexpr char kImageManifest[] = "application/vnd.oci.image.manifest.v1+json";

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    digest_ = PutSkill("1.0.0", "one");
    subject_ = Subject{"reg.example:5000", "skills/x", digest_};
  }
  static SigningKey Generate() {
    auto key = SigningKey::Generate();
    EXPECT_TRUE(key.ok());
    return *key;
  }
  // A manifest tagged `tag` whose bytes differ by `salt`; its digest.
  std::string PutSkill(const std::string& tag, const std::string& salt) {
    const std::string bytes =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
        R"("config":{},"layers":[],"annotations":{"salt":")" +
        salt + R"("}})";
    const std::string digest = base::Sha256Digest(bytes);
    target_.PutManifest(digest, kImageManifest, bytes, tag);
    return digest;
  }
  void SignWith(const SigningKey& key, const Subject& s) {
    auto n = Sign(target_, Context{}, s, key);
    ASSERT_TRUE(n.ok()) << n.status().message();
  }
  base::Result<Verified> Check(const std::vector<SigningKey>& keys, const Subject& s) {
    std::vector<TrustedKey> trusted;
    for (size_t i = 0; i < keys.size(); ++i) trusted.push_back({"key" + std::to_string(i), keys[i].Public()});
    return Verify(target_, Context{}, s, trusted);
  }
  base::Result<Verified> Check(const std::vector<SigningKey>& keys) { return Check(keys, subject_); }
  // The signature manifest of digest as the target holds it.
  base::json::Value SigManifest(const std::string& digest) {
    auto m = target_.FetchManifest(Context{}, SignatureTag(digest));
    EXPECT_TRUE(m.ok());
    return m.ok() ? base::json::Parse(m->bytes).value() : base::json::Value();
  }
  // Stores a manifest as the signature tag of digest, unchecked.
  void PutSigManifest(const std::string& digest, const base::json::Value& doc) {
    const std::string bytes = base::json::Write(doc, {.indent = 0});
    target_.PutManifest(base::Sha256Digest(bytes), kImageManifest, bytes, SignatureTag(digest));
  }
  std::string Untrusted(size_t n) const {
    return base::Sprintf(
        "no trusted signature: none of the %zu signature(s) of %s verifies with a key the "
        "project trusts",
        n, digest_.c_str());
  }

  MemoryTarget target_;
  SigningKey key_ = Generate(), other_ = Generate();
  std::string digest_;
  Subject subject_;
};

TEST_F(VerifierTest, ASignatureByATrustedKeyPasses) {
  SignWith(key_, subject_);
  auto v = Check({other_, key_});
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(v->key_name, "key1");
  EXPECT_EQ(v->fingerprint, key_.Public().Fingerprint());
  const base::json::Value doc = SigManifest(digest_);
  ASSERT_EQ(doc["layers"].size(), 1u);
  EXPECT_EQ(doc["layers"][0]["mediaType"], kPayloadMediaType);
  EXPECT_EQ(target_.Content(doc["layers"][0]["digest"]), MakePayload("reg.example:5000/skills/x", digest_));
}

TEST_F(VerifierTest, ASecondSignatureIsAddedBesideTheFirst) {
  SignWith(key_, subject_);
  auto n = Sign(target_, Context{}, subject_, other_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(SigManifest(digest_)["layers"].size(), 2u);
  auto by_other = Check({other_});
  ASSERT_TRUE(by_other.ok()) << by_other.status().message();
  EXPECT_EQ(by_other->fingerprint, other_.Public().Fingerprint());
  EXPECT_TRUE(Check({key_}).ok());
}

TEST_F(VerifierTest, ACopyOnAMirrorKeepsItsSignatures) {
  SignWith(key_, subject_);
  EXPECT_TRUE(Check({key_}, Subject{"mirror.example", "skills/x", digest_}).ok());
}

TEST_F(VerifierTest, NoSignatureAtAll) {
  auto none = Check({key_});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.status().Is(ErrUnsigned()));
  EXPECT_EQ(none.status().message(),
            "not signed: no signature of " + digest_ + " in reg.example:5000/skills/x");
  // A signature manifest without a signature layer says the same.
  PutSigManifest(digest_, base::json::Parse(R"({"schemaVersion":2,"layers":[]})").value());
  auto empty = Check({key_});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.status().Is(ErrUnsigned()));
}

TEST_F(VerifierTest, ASignatureByAnotherKeyOrDamagedIsNotTrusted) {
  SignWith(other_, subject_);
  auto v = Check({key_});
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.status().Is(ErrUntrusted()));
  EXPECT_EQ(v.status().message(), Untrusted(1));

  // A flipped bit in the payload, the layer rewritten to name the new bytes.
  base::json::Value doc = SigManifest(digest_);
  std::string payload = target_.Content(doc["layers"][0]["digest"]);
  payload[payload.find("skills")] ^= 0x01;
  target_.PutBlob(base::Sha256Digest(payload), payload);
  doc["layers"][0]["digest"] = base::Sha256Digest(payload);
  PutSigManifest(digest_, doc);
  auto flipped = Check({other_});
  ASSERT_FALSE(flipped.ok());
  EXPECT_TRUE(flipped.status().Is(ErrUntrusted()));
}

TEST_F(VerifierTest, ASignatureForAnotherDigestOrRepositoryDoesNotPass) {
  // A real signature of 2.0.0 served under 1.0.0's signature tag.
  const std::string other_digest = PutSkill("2.0.0", "two");
  SignWith(key_, Subject{subject_.registry, subject_.repository, other_digest});
  PutSigManifest(digest_, SigManifest(other_digest));
  auto moved = Check({key_});
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.status().Is(ErrOtherArtifact()));
  EXPECT_EQ(moved.status().message(),
            "signed for another artifact: trusted key key0 signed \"reg.example:5000/skills/x@" +
                other_digest + "\", not reg.example:5000/skills/x@" + digest_);

  // A digest signed as another repository's.
  const Subject third{subject_.registry, subject_.repository, PutSkill("3.0.0", "three")};
  SignWith(key_, Subject{subject_.registry, "skills/evil", third.digest});
  auto repo = Check({key_}, third);
  ASSERT_FALSE(repo.ok());
  EXPECT_TRUE(repo.status().Is(ErrOtherArtifact()));
  EXPECT_EQ(repo.status().message(),
            "signed for another artifact: trusted key key0 signed "
            "\"reg.example:5000/skills/evil@" +
                third.digest + "\", not reg.example:5000/skills/x@" + third.digest);
}

TEST_F(VerifierTest, HostileSignatureTagsAreRefusedWithinBounds) {
  SignWith(key_, subject_);
  const base::json::Value good = SigManifest(digest_);
  const base::json::Value layer = good["layers"][0];
  struct Case {
    std::string name;
    std::function<base::json::Value()> doc;
    std::string message;  // empty: Untrusted(n)
    size_t signatures = 1;
  };
  auto with_layer = [&](const std::function<void(base::json::Value&)>& change) {
    return [=] {
      base::json::Value d = good;
      change(d["layers"][0]);
      return d;
    };
  };
  std::vector<Case> cases{
      {"thousands of layers",
       [&] {
         base::json::Value d = good;
         for (int i = 0; i < 3000; ++i) d["layers"].push_back(layer);
         return d;
       },
       "no trusted signature: invalid signature manifest: 3001 layers, more than the 256 read"},
      {"key-shaped annotation that is not base64", with_layer([](base::json::Value& l) {
         l["annotations"]["dev.cosignproject.cosign/signature"] = "-----";
       }),
       ""},
      {"key-shaped annotation holding a public key", with_layer([&](base::json::Value& l) {
         l["annotations"]["dev.cosignproject.cosign/signature"] = base::Base64Encode(key_.Public().Der());
       }),
       ""},
      {"huge signature text", with_layer([](base::json::Value& l) {
         l["annotations"]["dev.cosignproject.cosign/signature"] = std::string(600000, 'A');
       }),
       ""},
      {"payload declared huge", with_layer([](base::json::Value& l) { l["size"] = int64_t{1} << 40; }), ""},
      {"payload of another media type",
       with_layer([](base::json::Value& l) { l["mediaType"] = "application/octet-stream"; }), ""},
      {"payload missing",
       with_layer([](base::json::Value& l) { l["digest"] = "sha256:" + std::string(64, 'f'); }), ""},
      {"not a manifest", [] { return base::json::Value::array(); },
       "no trusted signature: invalid signature manifest: not a JSON object"},
  };
  for (const Case& c : cases) {
    PutSigManifest(digest_, c.doc());
    auto v = Check({key_});
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_TRUE(v.status().Is(ErrUntrusted())) << c.name << ": " << v.status().message();
    EXPECT_EQ(v.status().message(), c.message.empty() ? Untrusted(c.signatures) : c.message) << c.name;
  }
  // A manifest past the size bound is not read.
  const std::string big = R"({"layers":[],"pad":")" + std::string(kMaxSignatureManifestBytes, 'x') + "\"}";
  target_.PutManifest(base::Sha256Digest(big), kImageManifest, big, SignatureTag(digest_));
  auto v = Check({key_});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().message(), "no trusted signature: invalid signature manifest: larger than 1 MiB");
}

// A target whose every answer fails as a network does.
class UnreachableTarget : public MemoryTarget {
 public:
  base::Result<Manifest> FetchManifest(const Context&, std::string_view) override {
    return base::Status::Error(base::ErrorKind::kNetwork, "connection refused");
  }
};

TEST_F(VerifierTest, AnUnreachableRegistryIsNoRefusal) {
  UnreachableTarget down;
  auto v = Verify(down, Context{}, subject_, {{"k", key_.Public()}});
  ASSERT_FALSE(v.ok());
  EXPECT_FALSE(v.status().Is(ErrUnsigned()) || v.status().Is(ErrUntrusted()) ||
               v.status().Is(ErrOtherArtifact()));
  EXPECT_EQ(v.status().message(), "failed to read the signatures: connection refused");
  auto signed_ = Sign(down, Context{}, subject_, key_);
  ASSERT_FALSE(signed_.ok());
  EXPECT_EQ(signed_.status().message(), "failed to read the signatures: connection refused");
}

TEST_F(VerifierTest, SigningLeavesAnInvalidSignatureTagAlone) {
  PutSigManifest(digest_, base::json::Parse(R"({"layers":"nope"})").value());
  const base::json::Value before = SigManifest(digest_);
  auto n = Sign(target_, Context{}, subject_, key_);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().message(),
            "the tag " + SignatureTag(digest_) + " is left as it is: invalid signature manifest: no layers");
  EXPECT_EQ(SigManifest(digest_), before);
}

}  // namespace
}  // namespace vex::trust
