// Helpers shared by the install and update command tests: building skill
// layers (also hostile ones) with libarchive, pushing them as skill
// artifacts through skopeo, and running the built binary in a private
// working directory against the shared registry.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/process.h"
#include "support/registry_harness.h"

namespace vex::testing {

struct LayerEntry {
  std::string name;
  char type = 'f';  // f file, d dir, l symlink, h hard link, c char device
  std::string content;
  std::string link;
};

inline la_ssize_t AppendToString(archive*, void* data, const void* buf, size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// A tar layer (gzip-compressed unless asked otherwise).
inline std::string BuildLayer(const std::vector<LayerEntry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, AppendToString, nullptr);
  for (const LayerEntry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, 0644);
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case 'l':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdevmajor(ae, 1);
        archive_entry_set_rdevminor(ae, 3);
        break;
      default:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, ae);
    if (e.type == 'f' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::vector<LayerEntry> SkillFiles(const std::string& name, const std::string& version) {
  return {{"SKILL.md", 'f',
           "---\nname: " + name + "\ndescription: A test skill\nversion: " + version + "\n---\n\n# " + name +
               "\n"},
          {"scripts", 'd'},
          {"scripts/run.sh", 'f', "#!/bin/sh\necho " + version + "\n"}};
}

struct PushOptions {
  std::optional<std::string> title;  // the layer's title annotation; nullopt: none
  std::string layer_media_type = "application/vnd.agent.skill.content.v1.tar+gzip";
};

// Pushes a skill artifact (empty config, one layer) to <repo>:<tag> and
// returns the manifest digest.
inline std::string PushArtifact(const RegistryHarness& h, const std::string& repo, const std::string& tag,
                                const std::string& layer, const PushOptions& opts,
                                const std::string& work_dir) {
  LayoutBlob config{"application/vnd.oci.empty.v1+json", "{}", {}};
  LayoutBlob blob{opts.layer_media_type, layer, {}};
  if (opts.title) blob.annotations["org.opencontainers.image.title"] = *opts.title;
  std::string manifest = BuildManifest(config, {blob}, {{"org.agent.skill.version", tag}},
                                       "application/vnd.agent.skill.v1+json");
  std::string dir = work_dir + "/layout-" + std::to_string(std::rand());
  std::string digest = WriteOciLayout(dir, tag, manifest, {config.data, layer});
  ProcessResult r = h.Skopeo({"copy", "--quiet", "oci:" + dir + ":" + tag, h.DockerRef(repo + ":" + tag)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::filesystem::remove_all(dir);
  return digest;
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
