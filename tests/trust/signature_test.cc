// The signature format in memory: the payload's exact bytes, what a payload
// and a signature manifest must be to be read, the repository path a
// reference names, and a manifest that gains a layer and keeps the others.
#include "trust/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"

namespace vex::trust {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(PayloadTest, BytesAreTheCompactFormOtherToolsWrite) {
  EXPECT_EQ(MakePayload("reg.example:5000/skills/x", kDigest),
            R"({"critical":{"identity":{"docker-reference":"reg.example:5000/skills/x"},"image":)"
            R"({"docker-manifest-digest":")" +
                kDigest + R"("},"type":"cosign container image signature"},"optional":null})");
  auto parsed = ParsePayload(MakePayload("reg/skills/x", kDigest));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->docker_reference, "reg/skills/x");
  EXPECT_EQ(parsed->manifest_digest, kDigest);
  EXPECT_EQ(SignatureTag(kDigest), "sha256-" + std::string(64, 'a') + ".sig");
}

TEST(PayloadTest, WhatIsNotAStatementAboutOneImageIsRefused) {
  const std::string image = R"("image":{"docker-manifest-digest":")" + kDigest + R"("})";
  const std::string identity = R"("identity":{"docker-reference":"r/n/x"})";
  const std::string type = R"("type":"cosign container image signature")";
  struct Case {
    std::string payload;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{
           {"not json", "not JSON"},
           {"[]", "no critical section"},
           {R"({"critical":{)" + identity + "," + image + "}}",
            "type is not \"cosign container image signature\""},
           {R"({"critical":{)" + identity + "," + image + R"(,"type":"other"}})",
            "type is not \"cosign container image signature\""},
           {R"({"critical":{)" + image + "," + type + "}}", "no docker-reference"},
           {R"({"critical":{"identity":{"docker-reference":7},)" + image + "," + type + "}}",
            "no docker-reference"},
           {R"({"critical":{)" + identity + "," + type + "}}", "no docker-manifest-digest"},
           {R"({"critical":{)" + identity + R"(,"image":{"docker-manifest-digest":"sha256:abc"},)" + type +
                "}}",
            "docker-manifest-digest is not a digest"},
           {R"({"critical":{)" + identity + "," + image + "," + type + R"(},"optional":"x"})",
            "optional is neither null nor an object"},
           {std::string(kMaxPayloadBytes + 1, ' '), "larger than 64 KiB"},
       }) {
    auto parsed = ParsePayload(c.payload);
    ASSERT_FALSE(parsed.ok()) << c.payload.substr(0, 200);
    EXPECT_EQ(parsed.status().message(), "invalid signature payload: " + c.why) << c.payload.substr(0, 200);
  }
  auto annotated =
      ParsePayload(R"({"critical":{)" + identity + "," + image + "," + type + R"(},"optional":{"by":"ci"}})");
  EXPECT_TRUE(annotated.ok()) << annotated.status().message();
}

TEST(RepositoryPathTest, TheHostInFrontAndTheTagBehindGo) {
  struct Case {
    std::string ref, path;
  };
  for (const Case& c : std::vector<Case>{
           {"registry.example.com/skills/x", "skills/x"},
           {"127.0.0.1:5000/skills/x", "skills/x"},
           {"localhost/skills/x", "skills/x"},
           {"mirror.example.com:443/skills/x:1.0.0", "skills/x"},
           {"reg.example/skills/x@" + kDigest, "skills/x"},
           {"reg.example/skills/x:1.0@" + kDigest, "skills/x"},
           {"skills/x", "skills/x"},
           {"reg.example/other/x", "other/x"},
           {"reg.example/a/skills/x", "a/skills/x"},
           {"x", "x"},
       }) {
    EXPECT_EQ(RepositoryPathOf(c.ref), c.path) << c.ref;
  }
}

std::string LayerJson(const std::string& digest, const std::string& extra = "") {
  return R"({"mediaType":"application/vnd.dev.cosign.simplesigning.v1+json","digest":")" + digest +
         R"(","size":10)" + extra + "}";
}

TEST(SignatureManifestTest, HostileManifestsAreRefused) {
  std::string many = R"({"schemaVersion":2,"layers":[)";
  for (size_t i = 0; i <= kMaxSignatureLayers; ++i) many += (i ? "," : "") + LayerJson(kDigest);
  many += "]}";
  struct Case {
    std::string bytes;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{
           {"{", "not JSON"},
           {"[]", "not a JSON object"},
           {R"({"mediaType":"application/vnd.oci.image.index.v1+json","layers":[]})",
            "not an image manifest"},
           {R"({"schemaVersion":2})", "no layers"},
           {R"({"layers":{}})", "no layers"},
           {R"({"layers":[7]})", "descriptor is not a JSON object"},
           {R"({"layers":[)" + LayerJson("sha256:zz") + "]}", "a layer's digest is invalid"},
           {R"({"layers":[{"digest":")" + kDigest + R"(","size":-1}]})",
            "descriptor member size is negative"},
           {many, "257 layers, more than the 256 read"},
           {std::string(kMaxSignatureManifestBytes + 1, ' '), "larger than 1 MiB"},
       }) {
    auto m = ParseSignatureManifest(c.bytes);
    ASSERT_FALSE(m.ok()) << c.bytes.substr(0, 200);
    EXPECT_EQ(m.status().message(), "invalid signature manifest: " + c.why);
  }
}

TEST(SignatureManifestTest, OnlyLayersWithTheAnnotationAreSignatures) {
  auto m = ParseSignatureManifest(
      R"({"schemaVersion":2,"layers":[)" + LayerJson(kDigest) + "," +
      LayerJson(kDigest, R"(,"annotations":{"dev.cosignproject.cosign/signature":"c2ln"})") + "]}");
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->layers, 2u);
  ASSERT_EQ(m->signatures.size(), 1u);
  EXPECT_EQ(m->signatures[0].signature, "c2ln");
}

TEST(SignatureManifestTest, AppendingKeepsEveryLayerAndListsThemInTheConfig) {
  const std::string foreign = LayerJson(
      "sha256:" + std::string(64, 'b'),
      R"(,"annotations":{"dev.cosignproject.cosign/signature":"b3RoZXI=","dev.sigstore.cosign/bundle":"{}"})");
  auto existing = ParseSignatureManifest(
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{},"layers":[)" +
      foreign + R"(],"annotations":{"kept":"yes"}})");
  ASSERT_TRUE(existing.ok());
  const std::string payload = MakePayload("r/skills/x", kDigest);
  BuiltManifest built = AppendSignature(*existing, PayloadDescriptor(payload, "bmV3"), "bmV3");
  auto doc = base::json::Parse(built.manifest);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ((*doc)["layers"].size(), 2u);
  EXPECT_EQ((*doc)["layers"][0], base::json::Parse(foreign).value());
  EXPECT_EQ((*doc)["layers"][1]["digest"], base::Sha256Digest(payload));
  EXPECT_EQ((*doc)["layers"][1]["size"], payload.size());
  EXPECT_EQ((*doc)["layers"][1]["annotations"]["dev.cosignproject.cosign/signature"], "bmV3");
  EXPECT_EQ((*doc)["annotations"]["kept"], "yes");
  EXPECT_EQ((*doc)["config"]["digest"], base::Sha256Digest(built.config));
  EXPECT_EQ((*doc)["config"]["mediaType"], "application/vnd.oci.image.config.v1+json");
  auto config = base::json::Parse(built.config);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ((*config)["rootfs"]["diff_ids"],
            (base::json::Value{"sha256:" + std::string(64, 'b'), base::Sha256Digest(payload)}));

  BuiltManifest fresh = AppendSignature(std::nullopt, PayloadDescriptor(payload, "bmV3"), "bmV3");
  auto again = ParseSignatureManifest(fresh.manifest);
  ASSERT_TRUE(again.ok()) << again.status().message();
  ASSERT_EQ(again->signatures.size(), 1u);
  EXPECT_EQ(again->signatures[0].payload.media_type, kPayloadMediaType);
}

}  // namespace
}  // namespace vex::trust
