// Target: a registry repository as the graph copy, the packer and the
// unpacker use it: tags, manifests and blobs, each checked against its
// descriptor. Repository speaks it over HTTP; MemoryTarget holds the content
// in memory, for work that needs no network (tests of the copy, the packer
// and the unpacker run in process against it).
//
// Implementations are safe to call from several threads at once: the copy
// runs up to three transfers on one target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "registry/types.h"

namespace vex::registry {

class Target {
 public:
  struct Manifest {
    Descriptor descriptor;
    std::string bytes;
  };

  virtual ~Target() = default;

  // All tags, in the order the target keeps them.
  virtual base::Result<std::vector<std::string>> Tags(const Context& ctx) = 0;
  // Resolves a tag or digest to the manifest's descriptor and its bytes,
  // checked against the digest. An unknown reference is kNotFound.
  virtual base::Result<Manifest> FetchManifest(const Context& ctx, std::string_view reference) = 0;
  // Fetches the manifest a descriptor names (one an index or another
  // manifest points at), reading at most its declared size: the first byte
  // past it fails the transfer. The bytes are checked against the size and
  // the digest.
  virtual base::Result<std::string> FetchManifestByDescriptor(const Context& ctx, const Descriptor& desc) = 0;
  // Puts manifest bytes under a tag (or only under their digest when tag is
  // empty).
  virtual base::Status PushManifest(const Context& ctx, const Descriptor& desc, std::string_view bytes,
                                    std::string_view tag) = 0;

  virtual base::Result<bool> BlobExists(const Context& ctx, const Descriptor& desc) = 0;
  // Streams the blob into sink and calls sink.Commit().
  virtual base::Status FetchBlob(const Context& ctx, const Descriptor& desc, BlobSink& sink) = 0;
  // Uploads a blob from source, which is rewound for a retry.
  virtual base::Status PushBlob(const Context& ctx, const Descriptor& desc, BlobSource& source) = 0;
  // Uploads a blob unless the target holds it: true when it was uploaded.
  virtual base::Result<bool> PushBlobUnlessPresent(const Context& ctx, const Descriptor& desc,
                                                   BlobSource& source) = 0;
};

}  // namespace vex::registry
