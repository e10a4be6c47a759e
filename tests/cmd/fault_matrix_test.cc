// Publish and install through the fault-injecting proxy in front of the real
// registry: server errors that go away or not, a rate limit with a long
// Retry-After, connections cut in the middle of an upload or a download,
// broken tag listings, an oversized manifest and a blob whose bytes do not
// match its digest. Each case checks the outcome and that nothing is left
// half done: no tag, no partial layer, no temporary layer file, no lock entry.
//
// The retry waits are real (about 6.5 s for five repeats), so the cases that
// need them are few.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "cmd/install_support.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kNs[] = "faults";
constexpr char kInjected[] = "fault injected by the test proxy";

RegistryHarness& Proxied() {
  return RegistryHarness::Shared({.auth = RegistryOptions::Auth::kBasic, .with_proxy = true});
}

std::string SkillMd(const std::string& name) {
  return "---\nname: " + name + "\ndescription: A skill under faults\nversion: 1.0.0\n---\n# " + name + "\n";
}

// Bytes gzip cannot shrink, so a layer is about as large as its files.
std::string Incompressible(size_t n) {
  std::string out;
  std::string block = "seed";
  while (out.size() < n) {
    block = base::Sha256Digest(block);
    out += block;
  }
  out.resize(n);
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A sandbox (work dir, HOME, a private TMPDIR) with the proxy as registry.
class FaultMatrixTest : public ::testing::Test {
 protected:
  FaultMatrixTest() : h_(Proxied()), box_(h_, kNs) {
    tmp_ = box_.root() + "/tmp";
    fs::create_directories(tmp_);
    box_.env()["TMPDIR"] = tmp_;
  }
  void SetUp() override {
    h_.ClearFaults();
    h_.ResetProxy();
  }
  void TearDown() override { h_.ClearFaults(); }

  // A valid skill directory <work>/<name>, optionally with a large file.
  void WriteSkill(const std::string& name, size_t payload = 0) {
    WriteTestFile(box_.Path(name + "/SKILL.md"), SkillMd(name));
    if (payload > 0) WriteTestFile(box_.Path(name + "/data.bin"), Incompressible(payload));
  }
  ProcessResult Publish(const std::string& name, const std::string& version) {
    return box_.Run({"publish", "--dir", name, "--version", version, "--quiet"});
  }
  // "METHOD%20/v2/faults/<name>/<rest>" for a fault's match key.
  static std::string Match(const std::string& method, const std::string& name, const std::string& rest) {
    return "match=" + method + "%20/v2/" + kNs + "/" + name + "/" + rest;
  }
  std::vector<std::string> Tags(const std::string& name) const {
    ProcessResult r = h_.Skopeo({"list-tags", "docker://" + h_.registry_host() + "/" + kNs + "/" + name});
    std::vector<std::string> out;
    if (r.exit_code != 0) return out;  // no repository: no tags
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (doc.is_object() && doc["Tags"].is_array()) {
      for (const auto& t : doc["Tags"]) out.push_back(t.get<std::string>());
    }
    return out;
  }
  std::vector<std::string> TempLayers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("skill-layer-")) out.push_back(e.path().filename());
    }
    return out;
  }
  // Statuses the proxy sent for requests whose target starts with prefix,
  // leaving out the authentication challenges.
  std::vector<int> Statuses(const std::string& method, const std::string& prefix) const {
    std::vector<int> out;
    for (const ProxyRequest& r : h_.ProxyLog()) {
      if (r.method == method && r.target.starts_with(prefix) && r.status != 401) out.push_back(r.status);
    }
    return out;
  }

  RegistryHarness& h_;
  VexSandbox box_;
  std::string tmp_;
};

// ---- retries of server errors and rate limits ----

TEST_F(FaultMatrixTest, FiveUnavailableAnswersAreRiddenOut) {
  const std::string name = "fm-five";
  WriteSkill(name);
  h_.SetFault("status=503&count=5&" + Match("PUT", name, "manifests/"));
  Clock::time_point start = Clock::now();
  ProcessResult pub = Publish(name, "1.0.0");
  double waited = Seconds(Clock::now() - start);
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  EXPECT_EQ(Statuses("PUT", "/v2/faults/fm-five/manifests/"),
            (std::vector<int>{503, 503, 503, 503, 503, 201}));
  // 0.25 + 0.5 + 1 + 2 s, each within 10 %, then the 3 s ceiling.
  EXPECT_GE(waited, 6.3);
  EXPECT_EQ(Tags(name), (std::vector<std::string>{"1.0.0"}));
  EXPECT_TRUE(TempLayers().empty());

  h_.ResetProxy();
  h_.SetFault("status=503&count=5&" + Match("GET", name, "manifests/1.0.0"));
  start = Clock::now();
  ProcessResult inst = box_.Run({"install", name, "--version", "1.0.0", "--quiet"});
  waited = Seconds(Clock::now() - start);
  ASSERT_EQ(inst.exit_code, 0) << inst.err;
  EXPECT_EQ(Statuses("GET", "/v2/faults/fm-five/manifests/1.0.0"),
            (std::vector<int>{503, 503, 503, 503, 503, 200}));
  EXPECT_GE(waited, 6.3);
  EXPECT_EQ(TreeOf(box_.Path("skills/" + name)), (std::vector<std::string>{"SKILL.md"}));
  EXPECT_EQ(ReadOr(box_.Path("skills/" + name + "/SKILL.md")), SkillMd(name));
  EXPECT_NE(box_.Lock().find("\"name\": \"" + name + "\""), std::string::npos) << box_.Lock();
}

TEST_F(FaultMatrixTest, SixUnavailableAnswersFailWithoutTagging) {
  const std::string name = "fm-six";
  WriteSkill(name);
  h_.SetFault("status=503&count=6&" + Match("PUT", name, "manifests/"));
  ProcessResult pub = Publish(name, "1.0.0");
  EXPECT_EQ(pub.exit_code, 1);
  EXPECT_EQ(Statuses("PUT", "/v2/faults/fm-six/manifests/"), (std::vector<int>(6, 503)));
  const std::string url = "https://" + h_.host() + "/v2/faults/fm-six/manifests/1.0.0";
  std::string last = LastLine(pub.err);
  EXPECT_TRUE(last.starts_with("failed to push to registry: ")) << pub.err;
  EXPECT_TRUE(last.ends_with("PUT \"" + url + "\": response status code 503: unavailable: " + kInjected))
      << pub.err;
  EXPECT_NE(pub.err.find("   ✗ Publish failed: " + last + "\n"), std::string::npos) << pub.err;
  EXPECT_TRUE(Tags(name).empty());
  EXPECT_TRUE(TempLayers().empty());
}

TEST_F(FaultMatrixTest, RetryAfterIsCappedAtThreeSeconds) {
  const std::string name = "fm-rate";
  PushSkill(h_, kNs, name, "1.0.0", box_.root());
  h_.ResetProxy();
  h_.SetFault("status=429&retry_after=10&" + Match("GET", name, "tags/list"));
  Clock::time_point start = Clock::now();
  ProcessResult inst = box_.Run({"install", name, "--quiet"});
  double waited = Seconds(Clock::now() - start);
  ASSERT_EQ(inst.exit_code, 0) << inst.err;
  EXPECT_EQ(Statuses("GET", "/v2/faults/fm-rate/tags/list"), (std::vector<int>{429, 200}));
  EXPECT_GE(waited, 2.9);
  EXPECT_LT(waited, 9.0);  // not the 10 s the registry asked for
  EXPECT_EQ(ReadOr(box_.Path("skills/" + name + "/scripts/run.sh")), "#!/bin/sh\necho 1.0.0\n");
}

// ---- connections cut mid-transfer ----

TEST_F(FaultMatrixTest, UploadCutMidBodyIsResentOrFailsCleanly) {
  const std::string name = "fm-upcut";
  WriteSkill(name, 1 << 20);
  h_.SetFault("cut_request=65536&" + Match("PUT", name, "blobs/uploads/"));
  ProcessResult pub = Publish(name, "1.0.0");
  EXPECT_TRUE(TempLayers().empty());
  std::string cut_target;
  std::vector<int> after_cut;  // statuses of the same upload URL after the cut
  for (const ProxyRequest& r : h_.ProxyLog()) {
    if (r.fault == "cut_request") {
      EXPECT_EQ(cut_target, "") << "cut twice";
      cut_target = r.target;
    } else if (!cut_target.empty() && r.target == cut_target) {
      after_cut.push_back(r.status);
    }
  }
  ASSERT_NE(cut_target, "");
  if (pub.exit_code == 0) {
    // The body comes from a file, so it can be sent again on a new connection.
    EXPECT_EQ(after_cut, (std::vector<int>{201}));
    EXPECT_EQ(Tags(name), (std::vector<std::string>{"1.0.0"}));
    ProcessResult inst = box_.Run({"install", name, "--version", "1.0.0", "--quiet"});
    ASSERT_EQ(inst.exit_code, 0) << inst.err;
    EXPECT_TRUE(ReadOr(box_.Path("skills/" + name + "/data.bin")) == Incompressible(1 << 20));
  } else {
    std::string last = LastLine(pub.err);
    EXPECT_TRUE(last.starts_with("failed to push to registry: failed to perform \"Push\" on destination: "))
        << pub.err;
    EXPECT_NE(pub.err.find("   ✗ Publish failed: " + last + "\n"), std::string::npos) << pub.err;
    EXPECT_TRUE(Tags(name).empty());
  }

  ProcessResult again = Publish(name, "1.0.1");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  std::vector<std::string> tags = Tags(name);
  EXPECT_NE(std::find(tags.begin(), tags.end(), "1.0.1"), tags.end());
  EXPECT_TRUE(TempLayers().empty());
}

TEST_F(FaultMatrixTest, DownloadCutMidBodyLeavesNoPartialLayer) {
  const std::string name = "fm-downcut";
  std::vector<LayerEntry> files = SkillFiles(name, "1.0.0");
  files.push_back({"data.bin", 'f', Incompressible(256 << 10)});
  std::string layer = BuildLayer(files);
  PushArtifact(h_, std::string(kNs) + "/" + name, "1.0.0", layer, PushOptions{.title = name}, box_.root());
  h_.ResetProxy();
  h_.SetFault("cut=1000&" + Match("GET", name, "blobs/" + DigestOf(layer)));
  ProcessResult inst = box_.Run({"install", name, "--version", "1.0.0"});
  EXPECT_EQ(inst.exit_code, 1) << inst.out << inst.err;
  std::string last = LastLine(inst.err);
  EXPECT_TRUE(last.starts_with("failed to pull artifact: failed to perform \"Fetch\" on source: "))
      << inst.err;
  EXPECT_NE(last.find("/blobs/" + DigestOf(layer)), std::string::npos) << inst.err;
  EXPECT_NE(inst.err.find("   ✗ Install failed: " + last + "\n"), std::string::npos) << inst.err;
  // Nothing is left: no installation directory, no partial layer, no lock.
  EXPECT_FALSE(fs::exists(box_.Path("skills")));
  EXPECT_EQ(TreeOf(tmp_), std::vector<std::string>{});
  EXPECT_EQ(box_.Lock(), "");

  // So the next install needs no --force.
  ProcessResult again = box_.Run({"install", name, "--version", "1.0.0", "--quiet"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(TreeOf(box_.Path("skills/" + name)),
            (std::vector<std::string>{"SKILL.md", "data.bin", "scripts/", "scripts/run.sh"}));
}

// ---- broken answers ----

TEST_F(FaultMatrixTest, BrokenTagListingsAreRefused) {
  const std::string name = "fm-tags";
  PushSkill(h_, kNs, name, "1.0.0", box_.root());
  const std::string url = "https://" + h_.host() + "/v2/faults/fm-tags/tags/list";
  struct Case {
    std::string fault;
    std::string error_prefix;  // of the last stderr line
  };
  const Case cases[] = {
      {"status=200&body=%7B%22tags%22%3A%5B%221.0.0%22",
       "failed to list tags: failed to list tags: GET \"" + url + "\": failed to decode response: "},
      {"status=200&body=not%20json",
       "failed to list tags: failed to list tags: GET \"" + url + "\": failed to decode response: "},
      {"link=%2Fv2%2Ffaults%2Ffm-tags%2Ftags%2Flist%3Flast%3D1.0.0",
       "failed to list tags: failed to list tags: invalid next link "
       "\"/v2/faults/fm-tags/tags/list?last=1.0.0\": "
       "missing '<'"},
      {"link=%3C%2Fv2%2Fnext",
       "failed to list tags: failed to list tags: invalid next link \"</v2/next\": missing '>'"},
  };
  for (const Case& c : cases) {
    h_.ClearFaults();
    // Every answer, the authentication challenge's included.
    h_.SetFault(c.fault + "&count=-1&" + Match("GET", name, "tags/list"));
    ProcessResult inst = box_.Run({"install", name});
    EXPECT_EQ(inst.exit_code, 1) << c.fault;
    EXPECT_TRUE(LastLine(inst.err).starts_with(c.error_prefix)) << c.fault << "\n" << inst.err;
    EXPECT_NE(inst.err.find("Error: " + c.error_prefix), std::string::npos) << c.fault;
    EXPECT_FALSE(fs::exists(box_.Path("skills"))) << c.fault;
    EXPECT_EQ(box_.Lock(), "") << c.fault;
    fs::remove_all(box_.Path("skills"));
    fs::remove(box_.Path("skill-lock.json"));
  }
}

TEST_F(FaultMatrixTest, ManifestOverFourMebibytesIsRefused) {
  const std::string name = "fm-huge";
  std::string layer = BuildLayer(SkillFiles(name, "1.0.0"));
  LayoutBlob config{"application/vnd.oci.empty.v1+json", "{}", {}};
  LayoutBlob blob{
      "application/vnd.agent.skill.content.v1.tar+gzip", layer, {{"org.opencontainers.image.title", name}}};
  std::string manifest = BuildManifest(config, {blob}, {{"org.example.padding", std::string(4 << 20, 'p')}},
                                       "application/vnd.agent.skill.v1+json");
  ASSERT_GT(manifest.size(), 4u << 20);
  // The registry neither takes nor serves a manifest over 4 MiB, so the
  // proxy answers with it in place of the small one pushed under the tag.
  PushArtifact(h_, std::string(kNs) + "/" + name, "1.0.0", layer, PushOptions{.title = name}, box_.root());
  const std::string file = box_.root() + "/huge-manifest.json";
  WriteTestFile(file, manifest);
  h_.ResetProxy();
  h_.SetFault("status=200&count=-1&body_file=" + file + "&" + Match("GET", name, "manifests/1.0.0"));

  ProcessResult inst = box_.Run({"install", name, "--version", "1.0.0"});
  EXPECT_EQ(inst.exit_code, 1);
  std::string last = LastLine(inst.err);
  EXPECT_EQ(last, "failed to pull artifact: failed to perform \"FetchReference\" on source: content size " +
                      std::to_string(manifest.size()) +
                      " exceeds MaxMetadataBytes 4194304: size exceeds limit")
      << inst.err;
  EXPECT_FALSE(Statuses("GET", "/v2/faults/fm-huge/manifests/1.0.0").empty());
  EXPECT_EQ(TreeOf(box_.Path("skills/" + name)), std::vector<std::string>{});
  EXPECT_EQ(box_.Lock(), "");
}

TEST_F(FaultMatrixTest, BlobNotMatchingItsDigestIsNotInstalled) {
  const std::string name = "fm-corrupt";
  // A plain tar layer: without a digest check the flipped byte would land
  // in SKILL.md and the install would succeed.
  std::string layer = BuildLayer(SkillFiles(name, "1.0.0"), /*gzip=*/false);
  PushArtifact(h_, std::string(kNs) + "/" + name, "1.0.0", layer, PushOptions{.title = name}, box_.root());
  h_.ResetProxy();
  h_.SetFault("corrupt=" + std::to_string(layer.find("# " + name)) + "&" +
              Match("GET", name, "blobs/" + DigestOf(layer)));
  ProcessResult inst = box_.Run({"install", name, "--version", "1.0.0"});
  EXPECT_EQ(inst.exit_code, 1) << inst.out;
  int corrupted = 0;
  for (const ProxyRequest& r : h_.ProxyLog()) corrupted += r.fault == "corrupt";
  EXPECT_EQ(corrupted, 1);
  std::string last = LastLine(inst.err);
  EXPECT_TRUE(last.starts_with("failed to pull artifact: failed to perform \"Fetch\" on source: "))
      << inst.err;
  EXPECT_NE(last.find(DigestOf(layer)), std::string::npos) << inst.err;
  EXPECT_NE(last.find("mismatched digest"), std::string::npos) << inst.err;
  EXPECT_EQ(TreeOf(box_.Path("skills/" + name)), std::vector<std::string>{});
  EXPECT_EQ(box_.Lock(), "");
}

}  // namespace
}  // namespace vex::testing
