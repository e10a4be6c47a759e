// Registries as they are met in the wild, emulated by the fault proxy in
// front of the test registry, through the built binary:
//   - a registry (or a proxy before it) that refuses a blob in one request
//     with 413: publish goes on in chunks, of OCI-Chunk-Min-Length when the
//     registry names it, and resumes from the registry's own count after a 416;
//   - a registry that wants a repository created before the first push
//     (NAME_UNKNOWN), and one that stores only allowed artifact types
//     (MANIFEST_INVALID, 415): the error stays, and a hint line says what to do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/install_support.h"
#include "support/squid_proxy.h"

namespace vex::testing {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

class WildRegistryTest : public ::testing::Test {
 protected:
  static RegistryHarness& H() { return RegistryHarness::Shared({.with_proxy = true}); }
  void SetUp() override {
    H().ClearFaults();
    H().ResetProxy();
  }
  void TearDown() override { H().ClearFaults(); }

  // A skill directory whose layer is about `bytes` long (the bytes do not
  // compress).
  static std::string WriteSkill(const VexSandbox& box, const std::string& name, size_t bytes) {
    const std::string dir = box.root() + "/src/" + name;
    WriteTestFile(dir + "/SKILL.md", "---\nname: " + name + "\ndescription: A large skill.\n---\n");
    WriteTestFile(dir + "/data.bin", RandomBytes(bytes, 5));
    return dir;
  }

  static int Count(const std::string& method, const std::string& part) {
    int n = 0;
    for (const ProxyRequest& r : H().ProxyLog()) {
      if (r.method == method && Contains(r.target, part)) ++n;
    }
    return n;
  }

  // Publishes, then installs what was published and compares it byte for byte.
  static void PublishAndCheck(VexSandbox& box, const std::string& name, const std::string& dir) {
    ProcessResult pub = box.Run({"publish", "--dir", dir, "--version", "1.0.0", "-q"});
    ASSERT_EQ(pub.exit_code, 0) << pub.err;
    ProcessResult inst = box.Run({"install", name, "-q"});
    ASSERT_EQ(inst.exit_code, 0) << inst.err;
    EXPECT_TRUE(ReadOr(box.Path("skills/" + name + "/data.bin")) == ReadOr(dir + "/data.bin"));
  }
};

// A 413 to the one-request upload: the same bytes go again in 4 MiB chunks.
TEST_F(WildRegistryTest, TooLargeBlobGoesInChunks) {
  VexSandbox box(H());
  const std::string dir = WriteSkill(box, "wild-chunks", 10 * kMiB);
  H().SetFault("body_limit=" + std::to_string(5 * kMiB));
  PublishAndCheck(box, "wild-chunks", dir);
  int refused = 0;
  for (const ProxyRequest& r : H().ProxyLog()) refused += r.fault == "body_limit" ? 1 : 0;
  EXPECT_EQ(refused, 1);                            // the layer in one request; then it goes in chunks
  EXPECT_EQ(Count("PATCH", "/blobs/uploads/"), 3);  // 4 + 4 + about 2 MiB
  for (const ProxyRequest& r : H().ProxyLog()) {
    if (r.method == "PATCH") {
      EXPECT_EQ(r.status, 202) << r.target;
    }
  }
}

// A registry that names its smallest chunk gets chunks of that size.
TEST_F(WildRegistryTest, ChunksHonourTheRegistrysMinimum) {
  VexSandbox box(H());
  const std::string dir = WriteSkill(box, "wild-minimum", 10 * kMiB);
  H().SetFault("add_header=" + PercentEncode("OCI-Chunk-Min-Length: " + std::to_string(6 * kMiB)) +
               "&count=-1&match=POST%20/v2/");
  H().SetFault("body_limit=" + std::to_string(7 * kMiB));
  PublishAndCheck(box, "wild-minimum", dir);
  EXPECT_EQ(Count("PATCH", "/blobs/uploads/"), 2);  // 6 + about 4 MiB
}

// A minimum below 4 MiB is met by 4 MiB chunks: a smaller chunk is allowed,
// but would only take more requests.
TEST_F(WildRegistryTest, SmallMinimumKeepsFourMebibyteChunks) {
  VexSandbox box(H());
  const std::string dir = WriteSkill(box, "wild-small-minimum", 10 * kMiB);
  H().SetFault("add_header=" + PercentEncode("OCI-Chunk-Min-Length: 1024") + "&count=-1&match=POST%20/v2/");
  H().SetFault("body_limit=" + std::to_string(5 * kMiB));
  PublishAndCheck(box, "wild-small-minimum", dir);
  EXPECT_EQ(Count("PATCH", "/blobs/uploads/"), 3);  // 4 + 4 + about 2 MiB
}

// A proxy whose limit is below 4 MiB (nginx's default is 1 MiB) refuses the
// first chunk too: chunks are halved until they pass.
TEST_F(WildRegistryTest, RefusedChunkGoesAgainInHalves) {
  VexSandbox box(H());
  const std::string dir = WriteSkill(box, "wild-halves", 5 * kMiB);
  H().SetFault("body_limit=" + std::to_string(kMiB));
  PublishAndCheck(box, "wild-halves", dir);
  std::vector<int> refused_patches;
  int accepted = 0;
  for (const ProxyRequest& r : H().ProxyLog()) {
    if (r.method != "PATCH") continue;
    if (r.status == 202) ++accepted;
    if (r.fault == "body_limit") refused_patches.push_back(r.status);
  }
  EXPECT_EQ(refused_patches, (std::vector<int>{413, 413}));  // 4 MiB, then 2 MiB
  EXPECT_GE(accepted, 5);                                    // 1 MiB each
  EXPECT_LE(accepted, 6);
}

// A limit below the smallest chunk: the error is the proxy's answer.
TEST_F(WildRegistryTest, ChunksRefusedAtTheirSmallestSizeFail) {
  VexSandbox box(H());
  const std::string dir = WriteSkill(box, "wild-tiny-limit", 2 * kMiB);
  H().SetFault("body_limit=100000");
  ProcessResult pub = box.Run({"publish", "--dir", dir, "--version", "1.0.0", "-q"});
  EXPECT_EQ(pub.exit_code, 1);
  EXPECT_TRUE(Contains(LastLine(pub.err), "response status code 413: Request Entity Too Large")) << pub.err;
  EXPECT_TRUE(Contains(LastLine(pub.err), "PATCH ")) << pub.err;
  EXPECT_LE(Count("PATCH", "/blobs/uploads/"), 5);  // 4 MiB, 2, 1, 512 KiB, 256 KiB
}

// A 416 to a chunk: the upload asks the session how far it got and goes on
// from there.
TEST_F(WildRegistryTest, RangeNotSatisfiableResumesFromTheRegistrysCount) {
  VexSandbox box(H());
  const std::string dir = WriteSkill(box, "wild-resume", 10 * kMiB);
  H().SetFault("status=416&skip=1&match=PATCH%20/v2/");
  H().SetFault("body_limit=" + std::to_string(5 * kMiB));
  PublishAndCheck(box, "wild-resume", dir);
  EXPECT_EQ(Count("GET", "/blobs/uploads/"), 1);    // the session's status
  EXPECT_EQ(Count("PATCH", "/blobs/uploads/"), 4);  // the second chunk twice
}

// A registry that goes back on what it acknowledged: it answers a chunk
// with 416 and then reports an empty session. When it acknowledges the
// first chunk each time and never more, the upload stops after a few
// attempts without progress; when it acknowledges one chunk more each time
// round, it stops before it has sent four times the blob. Either error says
// what the registry did.
TEST_F(WildRegistryTest, UploadThatNeverGetsFurtherStops) {
  const std::string patch = "&match=PATCH%20/v2/";
  const std::string accept =
      "status=202&count=-1&header=" + PercentEncode("Location: /v2/skills/wild-endless/blobs/uploads/lost") +
      patch;
  auto at = [](int64_t offset) {
    return "&if_header=" + PercentEncode("Content-Range: " + std::to_string(offset) + "-");
  };
  struct Case {
    std::string label;
    size_t bytes;
    std::vector<std::string> patch_rules;  // in order
    std::string error;
  } cases[] = {
      {"the first chunk only",
       10 * kMiB,
       {accept + at(0), "status=416&count=-1" + patch},
       "stopped after 3 attempts without progress: the registry acknowledged 4194304 bytes, then answered "
       "416 "
       "and reported holding 0"},
      {"one chunk more each time",
       24 * kMiB,
       {},
       "stopped before sending more than 4 times its size (100663296 bytes sent): the registry acknowledged "
       "20971520 bytes, then answered 416 and reported holding 0"},
  };
  for (int k = 1; k <= 6; ++k) cases[1].patch_rules.push_back("status=416" + patch + at(k * 4 * kMiB));
  cases[1].patch_rules.push_back(accept);

  for (const Case& c : cases) {
    H().ClearFaults();
    H().ResetProxy();
    VexSandbox box(H());
    const std::string dir = WriteSkill(box, "wild-endless", c.bytes);
    for (const std::string& rule : c.patch_rules) H().SetFault(rule);
    H().SetFault("status=204&count=-1&header=" + PercentEncode("Range: 0-0") + "&match=GET%20" +
                 PercentEncode("/v2/skills/wild-endless/blobs/uploads/"));
    H().SetFault("body_limit=" + std::to_string(5 * kMiB));
    ProcessResult pub = box.Run({"publish", "--dir", dir, "--version", "1.0.0", "-q"});
    EXPECT_EQ(pub.exit_code, 1) << c.label << ": " << pub.err;
    EXPECT_TRUE(Contains(LastLine(pub.err), c.error)) << c.label << ": " << pub.err;
    EXPECT_TRUE(LastLine(pub.err).starts_with("failed to push to registry: ")) << pub.err;
    // Every chunk but the last is 4 MiB; the layer is a little longer than the bytes.
    int64_t sent = 0;
    for (const ProxyRequest& r : H().ProxyLog()) sent += r.method == "PATCH" ? 4 * kMiB : 0;
    EXPECT_LE(sent, 4 * static_cast<int64_t>(c.bytes) + 4 * kMiB) << c.label;
  }
}

TEST_F(WildRegistryTest, RefusedPushesSayWhatToDo) {
  const std::string name_unknown =
      R"({"errors":[{"code":"NAME_UNKNOWN","message":"repository name not known to registry","detail":{"name":"skills/wild-new"}}]})";
  const std::string manifest_invalid =
      R"({"errors":[{"code":"MANIFEST_INVALID","message":"manifest invalid","detail":"unsupported media type"}]})";
  const std::string repo_hint =
      "   hint: the repository \"skills/wild-new\" may have to be created in the registry first (some "
      "registries "
      "do not create repositories on push)\n";
  const std::string type_hint =
      "   hint: the registry may not accept the artifact type application/vnd.agent.skill.v1+json; it must "
      "be "
      "allowed in the registry's settings (some registries store only the artifact types they allow)\n";
  struct Case {
    std::string name;
    std::string fault;
    std::string error_end;  // how the error text ends
    std::string hint;
  } cases[] = {
      {"wild-new",
       "status=404&count=-1&match=POST%20/v2/skills/wild-new/&body=" + PercentEncode(name_unknown),
       "response status code 404: name unknown: repository name not known to registry: "
       "map[name:skills/wild-new]",
       repo_hint},
      {"wild-type",
       "status=400&count=-1&match=PUT%20/v2/skills/wild-type/manifests/&body=" +
           PercentEncode(manifest_invalid),
       "response status code 400: manifest invalid: manifest invalid: unsupported media type", type_hint},
      {"wild-type", "status=415&count=-1&match=PUT%20/v2/skills/wild-type/manifests/&body=",
       "response status code 415: Unsupported Media Type", type_hint},
  };
  for (const Case& c : cases) {
    H().ClearFaults();
    H().SetFault(c.fault);
    VexSandbox box(H());
    const std::string dir = WriteSkill(box, c.name, 1024);
    ProcessResult r = box.Run({"publish", "--dir", dir, "--version", "1.0.0", "-q"});
    EXPECT_EQ(r.exit_code, 1) << c.fault;
    const std::string error = LastLine(r.err);
    EXPECT_TRUE(error.starts_with("failed to push to registry: ")) << r.err;
    EXPECT_TRUE(error.ends_with(c.error_end)) << r.err;
    // The hint follows the failure line, once; the error stays the last line.
    EXPECT_TRUE(Contains(r.err, "   \u2717 Publish failed: " + error + "\n" + c.hint)) << r.err;
  }
}

}  // namespace
}  // namespace vex::testing
