// MemoryTarget: a repository held in memory. It keeps what is pushed to it,
// checked against its descriptor, and serves it back the way a registry
// does; nothing touches the network. Put* stores content unchecked, so that
// a test can give it the answers of a registry that lies about its content.
//
// Safe for concurrent use. Every method's work is counted (Counts), as a
// registry's log would show it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "registry/target.h"

namespace vex::registry {

class MemoryTarget : public Target {
 public:
  struct Counts {
    int manifest_fetches = 0;
    int manifest_pushes = 0;
    int blob_fetches = 0;
    int blob_pushes = 0;  // uploads that sent bytes
  };

  // Reading, as a registry answers a pull.
  base::Result<std::vector<std::string>> Tags(const Context& ctx) override;
  base::Result<bool> BlobExists(const Context& ctx, const Descriptor& desc) override;
  base::Result<Manifest> FetchManifest(const Context& ctx, std::string_view reference) override;
  base::Result<std::string> FetchManifestByDescriptor(const Context& ctx, const Descriptor& desc) override;
  base::Status FetchBlob(const Context& ctx, const Descriptor& desc, BlobSink& sink) override;

  // Writing: what a push sends is checked against its descriptor first.
  base::Status PushBlob(const Context& ctx, const Descriptor& desc, BlobSource& source) override;
  base::Result<bool> PushBlobUnlessPresent(const Context& ctx, const Descriptor& desc,
                                           BlobSource& source) override;
  base::Status PushManifest(const Context& ctx, const Descriptor& desc, std::string_view bytes,
                            std::string_view tag) override;
  // What a test stores is not: bytes under `digest` as they are, whatever
  // they hash to, and a manifest likewise, tagged `tag` when it is not empty.
  void PutBlob(const std::string& digest, std::string bytes);
  void PutManifest(const std::string& digest, std::string media_type, std::string bytes,
                   const std::string& tag);

  // The stored bytes of a blob or manifest; empty when there are none.
  std::string Content(const std::string& digest) const;
  Counts counts() const;

 private:
  struct StoredManifest {
    std::string media_type;
    std::string bytes;
  };
  void setTag(const std::string& tag, const std::string& digest);  // mu_ held

  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_;               // by digest
  std::map<std::string, StoredManifest> manifests_;        // by digest
  std::vector<std::pair<std::string, std::string>> tags_;  // tag, digest; in the order first tagged
  Counts counts_;
};

}  // namespace vex::registry
