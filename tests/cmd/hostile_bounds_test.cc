// What a hostile registry can make an install hold, download or write,
// against the built binary: a tag list that never ends, manifests and blobs
// larger than their descriptors say, a layer that expands to more than a
// gibibyte or to more entries than any skill has, and layers the install
// never extracts. Each run ends with an error that names the limit, or with
// the skill installed, and never with more memory than a 1 GiB address
// space: the binary runs under that limit, so a run that held what it was
// sent would abort instead (sanitizer builds reserve more than that for
// themselves and run without it).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "cmd/hostile_support.h"
#include "oci/gzip_writer.h"
#include "oci/tar_writer.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;
using registry::QueryEscape;

// Runs the binary with at most 1 GiB of address space.
ProcessOptions MemoryLimited() {
  ProcessOptions o;
  o.wrapper = AddressSpaceLimit(int64_t{1} << 30);
  return o;
}

constexpr char kSkillLayerType[] = "application/vnd.agent.skill.content.v1.tar+gzip";
constexpr char kTitle[] = "org.opencontainers.image.title";

// Bytes that do not compress, so that a layer holding them is as large as they are.
std::string Noise(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return out;
}

class HostileBoundsTest : public HostileRegistryFixture {
 protected:
  ProcessResult Install(const std::string& name) const {
    return box_.RunWith({"install", name, "--version", "1.0.0"}, MemoryLimited());
  }
  // GET requests of the proxy log whose target holds `part`.
  int Requests(const std::string& part) const {
    int n = 0;
    for (const ProxyRequest& req : h_.ProxyLog()) {
      n += req.method == "GET" && req.target.find(part) != std::string::npos;
    }
    return n;
  }
  // A lock file that records <ns>/<name>:1.0.0 at `digest` in skills/<name>.
  void WriteLockEntry(const std::string& name, const std::string& digest) const {
    const nlohmann::json lock = {{"version", 1},
                                 {"skills",
                                  {{{"name", name},
                                    {"version", "1.0.0"},
                                    {"registry", h_.host()},
                                    {"namespace", kHostileNs},
                                    {"digest", digest},
                                    {"installed_at", "2026-01-01T00:00:00Z"},
                                    {"install_dir", "skills/" + name}}}}};
    WriteTestFile(box_.Path("skill-lock.json"), lock.dump(2) + "\n");
  }
  // Nothing of the skill is installed or recorded.
  void ExpectNothingInstalled(const std::string& name) const {
    EXPECT_FALSE(fs::exists(box_.Path("skills/" + name)));
    EXPECT_EQ(box_.Lock(), "");
  }
};

// 5. Every page of the tag list links to itself: the listing ends at 10,000
// tags, or at 16 MiB of pages when they hold few tags, at the page that goes
// past it, or after 1,000 pages when they hold none.
TEST_F(HostileBoundsTest, EndlessTagListStopsAtItsLimit) {
  const std::string name = "hb-endless-tags";
  std::string many_tags = R"({"name":"hostile/hb-endless-tags","tags":[)";
  for (int i = 0; many_tags.size() < 4000000; ++i) many_tags += "\"1.0." + std::to_string(i) + "\",";
  many_tags += R"("1.0.0"]})";
  const std::string few_tags =
      R"({"name":"hostile/hb-endless-tags","tags":["1.0.0"],"padding":")" + std::string(4000000, 'p') + "\"}";
  struct Case {
    std::string label, page, error;
    int pages;
  } cases[] = {
      {"4 MB of tags a page", many_tags, "tag list exceeds the limit of 10000 tags", 1},
      {"4 MB of padding a page", few_tags, "tag list exceeds the limit of 16 MiB", 5},
      {"no tag a page", R"({"name":"hostile/hb-endless-tags","tags":[]})",
       "tag list exceeds the limit of 1000 pages", 1000},
  };
  const std::string link = "</v2/hostile/" + name + "/tags/list>; rel=\"next\"";
  for (const Case& c : cases) {
    h_.ClearFaults();
    h_.ResetProxy();
    const std::string page_file = tmp_ + "/page.json";
    WriteTestFile(page_file, c.page);
    h_.SetFault("status=200&count=-1&body_file=" + QueryEscape(page_file) +
                "&header=" + QueryEscape("Link: " + link) + "&" + Match("GET", name, "tags/list"));
    ProcessResult r = box_.RunWith({"install", name}, MemoryLimited());
    EXPECT_EQ(r.exit_code, 1) << c.label << ": " << r.err;
    EXPECT_EQ(LastLine(r.err), "failed to list tags: failed to list tags: " + c.error) << c.label;
    EXPECT_EQ(Requests("/tags/list"), c.pages) << c.label;
    ExpectNothingInstalled(name);
  }
}

// 6. An index of 400 manifests, each declared as one byte and served as
// 4 MiB with its true digest: nothing below an index is ever installed, so
// none of them is fetched.
TEST_F(HostileBoundsTest, IndexOfLargeManifestsIsNotFetched) {
  const std::string name = "hb-index";
  const std::vector<std::string> children = h_.SyntheticManifests(400, 4 * 1024 * 1024);
  ASSERT_EQ(children.size(), 400u);
  nlohmann::json index = {{"schemaVersion", 2},
                          {"mediaType", "application/vnd.oci.image.index.v1+json"},
                          {"manifests", nlohmann::json::array()}};
  for (const std::string& digest : children) {
    index["manifests"].push_back(
        {{"mediaType", "application/vnd.oci.image.manifest.v1+json"}, {"digest", digest}, {"size", 1}});
  }
  const std::string index_file = tmp_ + "/index.json";
  WriteTestFile(index_file, index.dump());
  h_.SetFault("status=200&count=-1&body_file=" + QueryEscape(index_file) + "&" +
              Match("GET", name, "manifests/1.0.0"));
  h_.SetFault("synthetic=1&count=-1&" + Match("GET", name, "manifests/sha256:"));

  ProcessResult r = Install(name);
  EXPECT_EQ(r.exit_code, 1) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(LastLine(r.err), "failed to extract layer: no tar file found in output directory");
  EXPECT_EQ(Requests("/manifests/sha256:"), 0);
  ExpectNothingInstalled(name);
}

// 6. A config or a layer larger than its descriptor says: the download
// stops at the first byte past the declared size.
TEST_F(HostileBoundsTest, BlobLargerThanDeclaredStopsTheDownload) {
  const std::string name = "hb-sizes";
  std::vector<LayerEntry> files = SkillFiles(name, "1.0.0");
  files.push_back({"noise.bin", 'f', Noise(1 << 20, 7)});
  const std::string layer = BuildLayer(files);
  PushArtifact(h_, std::string(kHostileNs) + "/" + name, "1.0.0", layer, PushOptions{.title = name},
               box_.root());
  const std::string digest = DigestOf(layer);
  const nlohmann::json empty_config = {
      {"mediaType", "application/vnd.oci.empty.v1+json"}, {"digest", DigestOf("{}")}, {"size", 2}};
  auto layer_desc = [&](int64_t size) {
    return nlohmann::json{{"mediaType", kSkillLayerType},
                          {"digest", digest},
                          {"size", size},
                          {"annotations", {{kTitle, name}}}};
  };
  struct Case {
    std::string label;
    nlohmann::json config, layer;
    int64_t declared;
  } cases[] = {
      {"layer", empty_config, layer_desc(1000), 1000},
      {"config",
       {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", digest}, {"size", 1}},
       layer_desc(static_cast<int64_t>(layer.size())),
       1},
  };
  for (const Case& c : cases) {
    h_.ClearFaults();
    const nlohmann::json manifest = {{"schemaVersion", 2},
                                     {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                     {"config", c.config},
                                     {"layers", {c.layer}}};
    h_.SetFault("status=200&count=-1&body=" + QueryEscape(manifest.dump()) + "&" +
                Match("GET", name, "manifests/1.0.0"));
    ProcessResult r = Install(name);
    EXPECT_EQ(r.exit_code, 1) << c.label << ": " << r.err;
    EXPECT_EQ(LastLine(r.err), "failed to pull artifact: failed to perform \"Fetch\" on source: " + digest +
                                   ": content is larger than the expected " + std::to_string(c.declared) +
                                   " bytes")
        << c.label;
    ExpectNothingInstalled(name);
  }
}

// 6. A manifest that declares its layer larger than any layer within the
// extraction limits can be (3 GiB, or one byte past the limit): install,
// verify and restore refuse it before a byte of it is downloaded, and say
// the limit.
TEST_F(HostileBoundsTest, LayerDeclaredBeyondTheLimitsIsNotDownloaded) {
  const std::string name = "hb-declared";
  const std::string layer = BuildLayer(SkillFiles(name, "1.0.0"));
  PushArtifact(h_, std::string(kHostileNs) + "/" + name, "1.0.0", layer, PushOptions{.title = name},
               box_.root());
  const std::string layer_digest = DigestOf(layer);
  const int64_t limit = (int64_t{5} << 30) / 4;
  for (const int64_t declared : {int64_t{3} << 30, limit + 1}) {
    h_.ClearFaults();
    h_.ResetProxy();
    const nlohmann::json manifest = {
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"config",
         {{"mediaType", "application/vnd.oci.empty.v1+json"}, {"digest", DigestOf("{}")}, {"size", 2}}},
        {"layers",
         {{{"mediaType", kSkillLayerType},
           {"digest", layer_digest},
           {"size", declared},
           {"annotations", {{kTitle, name}}}}}}};
    const std::string bytes = manifest.dump();
    const std::string digest = DigestOf(bytes);
    h_.SetFault("status=200&count=-1&body=" + QueryEscape(bytes) + "&" + Match("GET", name, "manifests/"));
    const std::string error = "layer " + layer_digest + " declares " + std::to_string(declared) +
                              " bytes, more than the 1342177280 bytes (1.25 GiB) a layer may have";

    ProcessResult installed = Install(name);
    EXPECT_EQ(installed.exit_code, 1) << installed.err;
    EXPECT_EQ(LastLine(installed.err), "failed to pull artifact: " + error) << declared;
    ExpectNothingInstalled(name);

    WriteLockEntry(name, digest);
    for (const std::string command : {"verify", "restore"}) {
      ProcessResult r = box_.RunWith({command}, MemoryLimited());
      EXPECT_EQ(r.exit_code, 1) << command << ": " << r.err;
      EXPECT_TRUE(Contains(r.err, name + ": failed to pull artifact: " + error + "\n"))
          << command << ": " << r.err;
      EXPECT_FALSE(fs::exists(box_.Path("skills/" + name))) << command;
    }
    fs::remove(box_.Path("skill-lock.json"));
    EXPECT_EQ(Requests("/blobs/" + layer_digest), 0) << declared;
  }
}

// 7. A layer of about a megabyte whose file is one byte over 1 GiB, and one
// of more than 100,000 entries: neither is installed, and the first is
// refused before its file is written.
TEST_F(HostileBoundsTest, LayerBeyondTheExtractionLimitsIsRefused) {
  std::vector<LayerEntry> links = {SkillFiles("x", "1.0.0").front()};
  for (int i = 0; i < 100000; ++i) links.push_back({"l" + std::to_string(i), 'l', "", "SKILL.md"});
  struct Case {
    std::string name, layer, error;
  } cases[] = {
      {"hb-bomb", ZerosLayer("hb-bomb", (int64_t{1} << 30) + 1),
       "failed to extract layer: layer exceeds the limit of 1 GiB of file data"},
      {"hb-entries", BuildLayer(links), "failed to extract layer: layer exceeds the limit of 100000 entries"},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.layer.size(), 4u << 20) << c.name;
    PushArtifact(h_, std::string(kHostileNs) + "/" + c.name, "1.0.0", c.layer, PushOptions{.title = c.name},
                 box_.root());
    ProcessResult r = Install(c.name);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_EQ(LastLine(r.err), c.error) << c.name;
    ExpectNothingInstalled(c.name);
    EXPECT_EQ(TreeOf(box_.Path("skills")), std::vector<std::string>{}) << c.name;
  }
}

// 7. A layer of a few hundred bytes whose one entry's path implies 200,000
// directories: install refuses it before making any, and verify and restore,
// which read the layer's names into memory to compare, refuse it too instead
// of running out of memory.
TEST_F(HostileBoundsTest, LayerOfDeepPathsIsRefusedByEveryReader) {
  const std::string name = "hb-deep";
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "a/";
  const std::string layer = BuildLayer({SkillFiles(name, "1.0.0").front(), {deep + "f", 'f', "x"}});
  EXPECT_LT(layer.size(), 4096u);
  const std::string digest = PushArtifact(h_, std::string(kHostileNs) + "/" + name, "1.0.0", layer,
                                          PushOptions{.title = name}, box_.root());
  const std::string limit = "layer exceeds the limit of 16 MiB of entry names";

  ProcessResult installed = Install(name);
  EXPECT_EQ(installed.exit_code, 1) << "signal " << installed.signal << "\n" << installed.err;
  EXPECT_EQ(LastLine(installed.err), "failed to extract layer: " + limit);
  ExpectNothingInstalled(name);

  WriteLockEntry(name, digest);
  for (const std::string command : {"verify", "restore"}) {
    ProcessResult r = box_.RunWith({command}, MemoryLimited());
    EXPECT_EQ(r.exit_code, 1) << command << ": signal " << r.signal << "\n" << r.err;
    EXPECT_TRUE(
        Contains(r.err, name + ": " + (command == "restore" ? "failed to extract layer: " : "") + limit))
        << command << ": " << r.err;
    EXPECT_FALSE(fs::exists(box_.Path("skills/" + name))) << command;
  }
}

// 7. Layers that are never extracted (further titled layers, an untitled
// one) are never downloaded.
TEST_F(HostileBoundsTest, OnlyTheExtractedLayerIsDownloaded) {
  const std::string name = "hb-extra-layers";
  const std::string layer = BuildLayer(SkillFiles(name, "1.0.0"));
  std::vector<LayoutBlob> layers = {{kSkillLayerType, layer, {{kTitle, name}}}};
  for (unsigned i = 1; i <= 3; ++i) {
    layers.push_back({kSkillLayerType, Noise(1 << 20, i), {{kTitle, "extra-" + std::to_string(i)}}});
  }
  layers.push_back({"application/octet-stream", Noise(1 << 20, 9), {}});
  PushLayers(h_, std::string(kHostileNs) + "/" + name, "1.0.0", layers, box_.root());
  h_.ResetProxy();  // the push went through it too
  h_.ResetStaticLog();

  ProcessResult r = Install(name);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(TreeOf(box_.Path("skills/" + name)),
            (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}));
  EXPECT_GE(Requests("/blobs/" + DigestOf(layer)), 1);
  for (size_t i = 1; i < layers.size(); ++i) {
    const std::string hex = DigestOf(layers[i].data).substr(7);
    EXPECT_EQ(Requests(hex), 0) << "layer " << i;
    for (const StaticRequest& req : h_.StaticLog()) EXPECT_EQ(req.path.find(hex), std::string::npos);
  }
}

}  // namespace
}  // namespace vex::testing
