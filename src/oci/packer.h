// Packer: packs a skill directory into one gzip-compressed tar layer, builds
// the skill's OCI image manifest in a local content store and copies both to
// a registry repository under the version tag.
//
// One Packer serves one Push, run on one thread. OnStage, OnWarning and
// OnPacked are called on that thread; OnProgress and OnBytes are called
// from the copy's transfer threads, possibly concurrently, the manifest's
// OnProgress last.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/temp_cleanup.h"
#include "oci/remote.h"
#include "registry/types.h"
#include "skill/artifact.h"

namespace vex::oci {

// Blobs that are not files (config, manifest) are kept in memory up to this size.
inline constexpr int64_t kStoreFallbackLimit = 4 * 1024 * 1024;

struct PackerConfig {
  std::string SourceDir;
  std::string Registry;
  std::string Namespace;
  std::string Name;
  std::string Version;
  std::string Username;
  std::string Password;
  std::string CLIVersion;
  // How the repository is reached; empty: over HTTPS, with the fields above.
  RemoteOpener OpenRemote;
};

// The temporary layer file, with the digest and size computed while it was
// written. The file is removed when this is destroyed.
struct TarLayer {
  base::ScopedTempFile file;
  std::string digest;  // "sha256:<hex>"
  int64_t size = 0;
};

class Packer {
 public:
  explicit Packer(PackerConfig cfg) : cfg_(std::move(cfg)) {}

  // Called after each blob or manifest reached the registry (not for blobs
  // the registry already had).
  std::function<void(const registry::Descriptor&)> OnProgress;
  // "validating", "packaging", "pushing", "done".
  std::function<void(const std::string&)> OnStage;
  // Entries left out of the layer (devices, pipes, sockets), one line each.
  std::function<void(const std::string&)> OnWarning;
  // Bytes of file content packed into the layer, as they are read.
  std::function<void(int64_t)> OnPacked;
  // Bytes of a blob as they are uploaded (negative when an upload starts
  // over). The manifest is not streamed; OnProgress reports it.
  std::function<void(const registry::Descriptor&, int64_t)> OnBytes;

  // Packs and pushes; returns the manifest digest.
  base::Result<std::string> Push(const registry::Context& ctx);

  // Internal steps, public for tests.
  base::Status validateSource() const;
  base::Result<TarLayer> createTarLayer() const;
  // The manifest annotations: name, version, created (now), and the
  // frontmatter's description, license, compatibility and author.
  std::map<std::string, std::string> manifestAnnotations() const;

  const PackerConfig& cfg() const { return cfg_; }

 private:
  PackerConfig cfg_;
};

inline Packer NewPacker(PackerConfig cfg) { return Packer(std::move(cfg)); }

}  // namespace vex::oci
