// PrefetchedTarget: a Target whose manifest for one reference was fetched
// beforehand, so that a command working through many repositories (restore,
// verify) can ask for all their manifests at once, in one round trip on the
// shared connection, and then copy each without asking again. Everything
// else goes to the target it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/target.h"

namespace vex::registry {

class PrefetchedTarget : public Target {
 public:
  // `manifest` must be what inner's FetchManifest(reference) gave.
  PrefetchedTarget(std::shared_ptr<Target> inner, std::string reference, Manifest manifest)
      : inner_(std::move(inner)), reference_(std::move(reference)), manifest_(std::move(manifest)) {}

  base::Result<std::vector<std::string>> Tags(const Context& ctx) override { return inner_->Tags(ctx); }
  base::Result<Manifest> FetchManifest(const Context& ctx, std::string_view reference) override {
    if (reference == reference_) return manifest_;
    return inner_->FetchManifest(ctx, reference);
  }
  base::Result<std::string> FetchManifestByDescriptor(const Context& ctx, const Descriptor& desc) override {
    return inner_->FetchManifestByDescriptor(ctx, desc);
  }
  base::Status PushManifest(const Context& ctx, const Descriptor& desc, std::string_view bytes,
                            std::string_view tag) override {
    return inner_->PushManifest(ctx, desc, bytes, tag);
  }
  base::Result<bool> BlobExists(const Context& ctx, const Descriptor& desc) override {
    return inner_->BlobExists(ctx, desc);
  }
  base::Status FetchBlob(const Context& ctx, const Descriptor& desc, BlobSink& sink) override {
    return inner_->FetchBlob(ctx, desc, sink);
  }
  base::Status PushBlob(const Context& ctx, const Descriptor& desc, BlobSource& source) override {
    return inner_->PushBlob(ctx, desc, source);
  }
  base::Result<bool> PushBlobUnlessPresent(const Context& ctx, const Descriptor& desc,
                                           BlobSource& source) override {
    return inner_->PushBlobUnlessPresent(ctx, desc, source);
  }

 private:
  std::shared_ptr<Target> inner_;
  const std::string reference_;
  const Manifest manifest_;
};

}  // namespace vex::registry
