// Helpers shared by the install and update command tests: building skill
// layers (also hostile ones) with the tool's own tar and gzip writers,
// pushing them as skill
// artifacts through skopeo, and running the built binary in a private
// working directory against the shared registry.
#pragma once

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "oci/gzip_writer.h"
#include "oci/tar_writer.h"
#include "support/process.h"
#include "support/registry_harness.h"

namespace vex::testing {

struct LayerEntry {
  std::string name;
  char type = 'f';  // f file, d dir, l symlink, h hard link, c char device, p FIFO
  std::string content;
  std::string link;
};

// The tar header of one entry as BuildLayer writes it.
inline oci::TarHeader LayerHeader(const LayerEntry& e) {
  oci::TarHeader h;
  h.name = e.name;
  h.mode = 0644;
  h.mtime = 1000000000;
  switch (e.type) {
    case 'd':
      h.type = '5';
      h.mode = 0755;
      break;
    case 'l':
      h.type = '2';
      h.linkname = e.link;
      break;
    case 'h':
      h.type = '1';
      h.linkname = e.link;
      break;
    case 'c':
      h.type = '3';
      h.devmajor = 1;
      h.devminor = 3;
      break;
    case 'p': h.type = '6'; break;
    default: h.type = '0'; h.size = static_cast<int64_t>(e.content.size());
  }
  return h;
}

// A tar layer (gzip-compressed unless asked otherwise).
inline std::string BuildLayer(const std::vector<LayerEntry>& entries, bool gzip = true) {
  std::string tar;
  oci::TarWriter writer([&tar](std::string_view bytes) {
    tar.append(bytes);
    return base::Status::OK();
  });
  for (const LayerEntry& e : entries) {
    oci::TarHeader h = LayerHeader(e);
    EXPECT_TRUE(writer.WriteHeader(h).ok()) << e.name;
    if (h.type == '0') {
      EXPECT_TRUE(writer.WriteData(e.content).ok());
      EXPECT_TRUE(writer.Pad(h.size).ok());
    }
  }
  EXPECT_TRUE(writer.Close().ok());
  if (!gzip) return tar;
  auto compressed = oci::GzipBytes(tar);
  EXPECT_TRUE(compressed.ok()) << compressed.status().message();
  return compressed.ok() ? *compressed : std::string();
}

inline std::vector<LayerEntry> SkillFiles(const std::string& name, const std::string& version) {
  return {{"SKILL.md", 'f',
           "---\nname: " + name + "\ndescription: A test skill\nversion: " + version + "\n---\n\n# " + name +
               "\n"},
          {"scripts", 'd'},
          {"scripts/run.sh", 'f', "#!/bin/sh\necho " + version + "\n"}};
}

// A skill layer whose file big.bin holds `zeros` zero bytes, written as a
// stream: a gibibyte of them compresses to about a megabyte.
inline std::string ZerosLayer(const std::string& name, int64_t zeros) {
  std::string out;
  oci::GzipWriter gz([&out](std::string_view b) {
    out.append(b);
    return base::Status::OK();
  });
  oci::TarWriter tar([&gz](std::string_view b) { return gz.Write(b); });
  const LayerEntry skill_md = SkillFiles(name, "1.0.0").front();
  EXPECT_TRUE(tar.WriteHeader(LayerHeader(skill_md)).ok());
  EXPECT_TRUE(tar.WriteData(skill_md.content).ok());
  EXPECT_TRUE(tar.Pad(static_cast<int64_t>(skill_md.content.size())).ok());
  oci::TarHeader big = LayerHeader({"big.bin", 'f', ""});
  big.size = zeros;
  EXPECT_TRUE(tar.WriteHeader(big).ok());
  const std::string chunk(1 << 20, '\0');
  for (int64_t left = zeros; left > 0; left -= static_cast<int64_t>(chunk.size())) {
    EXPECT_TRUE(tar.WriteData(std::string_view(chunk).substr(0, std::min<int64_t>(left, chunk.size()))).ok());
  }
  EXPECT_TRUE(tar.Pad(zeros).ok());
  EXPECT_TRUE(tar.Close().ok());
  EXPECT_TRUE(gz.Close().ok());
  return out;
}

struct PushOptions {
  std::optional<std::string> title;  // the layer's title annotation; nullopt: none
  std::string layer_media_type = "application/vnd.agent.skill.content.v1.tar+gzip";
};

// Pushes a skill artifact (empty config, the given layers in order) to
// <repo>:<tag> and returns the manifest digest.
inline std::string PushLayers(const RegistryHarness& h, const std::string& repo, const std::string& tag,
                              const std::vector<LayoutBlob>& layers, const std::string& work_dir) {
  LayoutBlob config{"application/vnd.oci.empty.v1+json", "{}", {}};
  std::string manifest = BuildManifest(config, layers, {{"org.agent.skill.version", tag}},
                                       "application/vnd.agent.skill.v1+json");
  std::vector<std::string> blobs{config.data};
  for (const LayoutBlob& layer : layers) blobs.push_back(layer.data);
  std::string dir = work_dir + "/layout-" + std::to_string(std::rand());
  std::string digest = WriteOciLayout(dir, tag, manifest, blobs);
  ProcessResult r = h.Skopeo({"copy", "--quiet", "oci:" + dir + ":" + tag, h.DockerRef(repo + ":" + tag)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::filesystem::remove_all(dir);
  return digest;
}

// Pushes a skill artifact (empty config, one layer) to <repo>:<tag> and
// returns the manifest digest.
inline std::string PushArtifact(const RegistryHarness& h, const std::string& repo, const std::string& tag,
                                const std::string& layer, const PushOptions& opts,
                                const std::string& work_dir) {
  LayoutBlob blob{opts.layer_media_type, layer, {}};
  if (opts.title) blob.annotations["org.opencontainers.image.title"] = *opts.title;
  return PushLayers(h, repo, tag, {blob}, work_dir);
}

// Pushes a well-formed skill <ns>/<name>:<version>, titled <name>.
inline std::string PushSkill(const RegistryHarness& h, const std::string& ns, const std::string& name,
                             const std::string& version, const std::string& work_dir) {
  return PushArtifact(h, ns + "/" + name, version, BuildLayer(SkillFiles(name, version)),
                      PushOptions{.title = name}, work_dir);
}

// Everything below dir, relative, sorted; directories end in "/".
inline std::vector<std::string> TreeOf(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    out.push_back(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What runs leave behind when they do not finish (staging directories, the
// writer lock file), anywhere below dir. The installation record is no
// leftover: it stays by design.
inline std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".vex-skill") && name != ".vex-skill-installed.json")
      out.push_back(e.path().string());
  }
  return out;
}

inline std::string ReadOr(const std::string& path, const std::string& fallback = "<missing>") {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : fallback;
}

// A private working directory and HOME, with the registry parameters in the
// environment, for running the built binary.
class VexSandbox {
 public:
  explicit VexSandbox(const RegistryHarness& h, std::string ns = "skills")
      : dir_(std::move(base::TempDir::Create("vex-cmd-install-").value())), ns_(std::move(ns)) {
    cwd_ = dir_.path() + "/work";
    home_ = dir_.path() + "/home";
    std::filesystem::create_directories(cwd_);
    std::filesystem::create_directories(home_);
    env_ = h.ClientEnv();
    env_["HOME"] = home_;
    env_["VEX_SKILL_REGISTRY"] = h.host();
    env_["VEX_SKILL_NAMESPACE"] = ns_;
    env_["REGISTRY_USERNAME"] = h.username();
    env_["REGISTRY_PASSWORD"] = h.password();
    env_["VELMORA_CLOUD_VEX_SKILL_COMPAT_MODE"] = std::nullopt;
    env_["VELMORA_CLOUD_VEX_SKILL_USER_AGENT"] = std::nullopt;
  }

  ProcessResult Run(const std::vector<std::string>& args) const { return RunWith(args, ProcessOptions{}); }
  // Run with extra options (a wrapper, a watcher, a time-out); cwd and the
  // sandbox's environment are filled in, `o.env` entries win.
  ProcessResult RunWith(const std::vector<std::string>& args, ProcessOptions o) const {
    o.cwd = cwd_;
    for (const auto& [k, v] : env_) o.env.emplace(k, v);
    return RunVex(args, o);
  }

  std::map<std::string, std::optional<std::string>>& env() { return env_; }
  const std::string& cwd() const { return cwd_; }
  const std::string& root() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return cwd_ + "/" + rel; }
  std::string Lock() const { return ReadOr(cwd_ + "/skill-lock.json", ""); }

 private:
  base::TempDir dir_;
  std::string ns_;
  std::string cwd_, home_;
  std::map<std::string, std::optional<std::string>> env_;
};

// n bytes that do not compress, the same for the same seed.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The last line of a text, trailing line breaks ignored.
inline std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// Lines of a text, without the trailing empty piece.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace vex::testing
