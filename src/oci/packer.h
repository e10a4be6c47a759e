// Packer: packs a skill directory into one gzip-compressed tar layer, builds
// the skill's OCI image manifest in a local content store and copies both to
// a registry repository under the version tag, unless that tag already names
// the same content, or other content that only a replace may change.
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
#include <string_view>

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
  // Put the artifact under Version even when the tag names other content.
  bool Replace = false;
  // A SOURCE_DATE_EPOCH: the layer's headers are made independent of the
  // machine (LayerCallbacks::source_date_epoch) and the creation annotation
  // is this time, so the same tree gives the same manifest digest anywhere.
  std::optional<int64_t> SourceDateEpoch;
};

// The tag that moves to whatever was published last; every other tag names
// one content for good, unless replaced on purpose (PackerConfig::Replace).
inline constexpr std::string_view kMovingTag = "latest";

// The mark of a push refused because Version already names other content
// (test with status.Is(...)); Packer::Outcome().previous is its digest.
const base::Status& ErrVersionPublished();

// How the version tag was before a push, and what the push did.
struct PushOutcome {
  std::string previous;   // the manifest digest the tag named before; empty when absent
  bool uploaded = false;  // false: the tag already named the same content, nothing was sent
  // The layer packed: its size, and the regular files it holds with their
  // bytes together.
  int64_t layer_size = 0;
  int64_t files = 0;
  int64_t file_bytes = 0;
};

// The temporary layer file, with the digest and size computed while it was
// written. The file is removed when this is destroyed.
struct TarLayer {
  base::ScopedTempFile file;
  std::string digest;  // "sha256:<hex>"
  int64_t size = 0;
  int64_t files = 0;       // regular files in it
  int64_t file_bytes = 0;  // their bytes together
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

  // Packs and pushes; returns the manifest digest the tag names. Before
  // anything is uploaded, the tag is looked up: absent, the artifact is
  // pushed; naming the same content (the same paths, file bytes, execute
  // bits and link targets, whatever the times and owners), nothing is
  // uploaded and its digest is returned; naming other content, the push
  // fails with ErrVersionPublished() unless Replace is set or Version is
  // kMovingTag.
  base::Result<std::string> Push(const registry::Context& ctx);
  // What the last Push found and did.
  const PushOutcome& Outcome() const { return outcome_; }

  // Internal steps, public for tests.
  base::Status validateSource() const;
  base::Result<TarLayer> createTarLayer() const;
  // The manifest annotations: name, version, created (now), and the
  // frontmatter's description, license, compatibility and author.
  std::map<std::string, std::string> manifestAnnotations() const;

  const PackerConfig& cfg() const { return cfg_; }

 private:
  // Whether the tag names the same content as the manifest and layer just
  // packed; fills outcome_.previous.
  base::Result<bool> sameAsPublished(const registry::Context& ctx, registry::Target& remote,
                                     const registry::Descriptor& manifest, const TarLayer& layer);

  PackerConfig cfg_;
  PushOutcome outcome_;
};

inline Packer NewPacker(PackerConfig cfg) { return Packer(std::move(cfg)); }

}  // namespace vex::oci
