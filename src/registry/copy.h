// Graph copy between the local store and a repository, and OCI image
// manifest packing.
//
// The copy resolves the source reference, copies the manifest's successors
// (config, layers) before the manifest, each node once, up to three at a
// time, skipping nodes the destination already has (no hook for those), then
// tags the root at the destination. The post-copy hook is called for each
// stored node, from transfer threads, the manifest's last. Failures read
// "failed to perform %q on %s: %v" with the operation ("FetchReference",
// "Fetch", "Push", "Tag", "Exists"), "source" or "destination", and the cause.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "registry/store.h"
#include "registry/target.h"

namespace vex::registry {

// What a manifest points at, as its JSON names it: an image manifest's
// config and layers, or an index's manifests.
struct ManifestLinks {
  std::optional<Descriptor> config;
  std::vector<Descriptor> layers;
  std::vector<Descriptor> manifests;
};

// Reads the links of a manifest or index; an index is told by its media
// type (the descriptor's, else the document's own) or by a "manifests" member.
base::Result<ManifestLinks> ParseManifestLinks(const Descriptor& desc, std::string_view bytes);

// The annotations of a manifest or index whose values are strings; none
// when the bytes are no JSON object or carry no annotations.
std::map<std::string, std::string> ManifestAnnotations(std::string_view bytes);

struct CopyOptions {
  int concurrency = 3;
  // Which nodes a manifest leads the copy to; empty: all it links to. A
  // pull that uses one layer of an artifact leaves the others where they are.
  // An error (a node it refuses) ends the copy before anything below that
  // manifest is fetched.
  std::function<base::Result<std::vector<Descriptor>>(const ManifestLinks&)> select;
  std::function<void(const Descriptor&)> post_copy;  // may be empty
  // Bytes of a blob as they stream, from transfer threads (may be empty). An
  // upload that starts over reports the bytes it takes back as a negative
  // count. Manifests are not streamed: they are only seen by post_copy.
  std::function<void(const Descriptor&, int64_t)> on_bytes;
  // The most bytes of manifests (the root and those it points at) held in
  // memory at once: an index may name any number of them. Going past it reads
  // "content size %v exceeds push size limit %v: size exceeds limit".
  int64_t manifest_budget = INT64_MAX;
};

// Store -> repository (push). Returns the root descriptor.
base::Result<Descriptor> CopyToRepository(const Context& ctx, FileStore& src, std::string_view src_ref,
                                          Target& dst, std::string_view dst_ref, const CopyOptions& opts);
// Repository -> store (pull). Returns the root descriptor.
base::Result<Descriptor> CopyFromRepository(const Context& ctx, Target& src, std::string_view src_ref,
                                            FileStore& dst, std::string_view dst_ref,
                                            const CopyOptions& opts);

struct PackOptions {
  std::string artifact_type;
  std::vector<Descriptor> layers;
  std::map<std::string, std::string> annotations;
};

// Packs an image manifest (OCI image format 1.1) with the empty config (stored in
// the store when missing) into the store and returns its descriptor. The
// manifest is compact JSON: schemaVersion, mediaType, artifactType, config,
// layers, annotations. Fails when "org.opencontainers.image.created" is
// present and not RFC 3339.
base::Result<Descriptor> PackManifest(FileStore& store, const PackOptions& opts);

}  // namespace vex::registry
