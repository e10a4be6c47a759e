#include "registry/memory_target.h"

#include <algorithm>

#include "base/sha256.h"
#include "registry/verifying_writer.h"

namespace vex::registry {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

base::Status Cancelled() { return base::Status::Error(base::ErrorKind::kCancelled, "context canceled"); }

// Everything a source gives, from its first byte.
base::Result<std::string> ReadAll(BlobSource& source) {
  if (!source.Rewind()) return base::Status::IOError("the blob source cannot be read from its start");
  std::string bytes;
  char buf[kReadChunk];
  for (;;) {
    auto n = source.Read(buf, sizeof buf);
    if (!n.ok()) return n.status();
    if (*n == 0) return bytes;
    bytes.append(buf, *n);
  }
}

base::Status CheckContent(const Descriptor& desc, std::string_view bytes, std::string_view what) {
  if (static_cast<int64_t>(bytes.size()) != desc.size || base::Sha256Digest(bytes) != desc.digest) {
    return base::Status::Invalid(desc.digest + ": the " + std::string(what) +
                                 " bytes do not match their descriptor");
  }
  return base::Status::OK();
}

// Hands bytes to sink through a VerifyingWriter in pieces, as a download
// arrives, so that sinks see more than one write and a byte past the
// descriptor's size stops the transfer.
base::Status StreamVerified(const Context& ctx, const Descriptor& desc, std::string_view bytes,
                            BlobSink& sink) {
  VerifyingWriter writer(desc, sink);
  for (size_t at = 0; at < bytes.size(); at += kReadChunk) {
    if (ctx.IsCancelled()) return Cancelled();
    VEX_RETURN_IF_ERROR(writer.Write(bytes.substr(at, kReadChunk)));
  }
  return writer.Finish();
}

}  // namespace

base::Result<std::vector<std::string>> MemoryTarget::Tags(const Context& ctx) {
  if (ctx.IsCancelled()) return Cancelled();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> tags;
  for (const auto& [tag, digest] : tags_) tags.push_back(tag);
  return tags;
}

base::Result<Target::Manifest> MemoryTarget::FetchManifest(const Context& ctx, std::string_view reference) {
  if (ctx.IsCancelled()) return Cancelled();
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.manifest_fetches;
  std::string digest(reference);
  if (!ValidateDigest(reference).ok()) {
    auto tagged =
        std::find_if(tags_.begin(), tags_.end(), [&](const auto& t) { return t.first == reference; });
    digest = tagged == tags_.end() ? "" : tagged->second;
  }
  auto found = manifests_.find(digest);
  if (found == manifests_.end()) return base::Status::NotFound(std::string(reference) + ": not found");
  Manifest m;
  m.bytes = found->second.bytes;
  m.descriptor.media_type = found->second.media_type;
  m.descriptor.size = static_cast<int64_t>(m.bytes.size());
  m.descriptor.digest = base::Sha256Digest(m.bytes);
  if (m.descriptor.digest != digest) {
    return base::Status::Error(
        base::ErrorKind::kRegistry,
        std::string(reference) + ": mismatched digest: the content hashes to " + m.descriptor.digest);
  }
  return m;
}

base::Result<std::string> MemoryTarget::FetchManifestByDescriptor(const Context& ctx,
                                                                  const Descriptor& desc) {
  if (ctx.IsCancelled()) return Cancelled();
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.manifest_fetches;
    auto found = manifests_.find(desc.digest);
    if (found == manifests_.end()) return base::Status::NotFound(desc.digest + ": not found");
    bytes = found->second.bytes;
  }
  BytesSink sink;
  VEX_RETURN_IF_ERROR(StreamVerified(ctx, desc, bytes, sink));
  return sink.Take();
}

base::Status MemoryTarget::PushManifest(const Context& ctx, const Descriptor& desc, std::string_view bytes,
                                        std::string_view tag) {
  if (ctx.IsCancelled()) return Cancelled();
  VEX_RETURN_IF_ERROR(CheckContent(desc, bytes, "manifest"));
  if (!tag.empty() && !IsValidTag(tag)) return base::Status::Invalid("invalid tag " + std::string(tag));
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.manifest_pushes;
  manifests_[desc.digest] = StoredManifest{desc.media_type, std::string(bytes)};
  if (!tag.empty()) setTag(std::string(tag), desc.digest);
  return base::Status::OK();
}

base::Result<bool> MemoryTarget::BlobExists(const Context& ctx, const Descriptor& desc) {
  if (ctx.IsCancelled()) return Cancelled();
  std::lock_guard<std::mutex> lock(mu_);
  return blobs_.count(desc.digest) > 0;
}

base::Status MemoryTarget::FetchBlob(const Context& ctx, const Descriptor& desc, BlobSink& sink) {
  if (ctx.IsCancelled()) return Cancelled();
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.blob_fetches;
    auto found = blobs_.find(desc.digest);
    if (found == blobs_.end()) return base::Status::NotFound(desc.digest + ": not found");
    bytes = found->second;
  }
  return StreamVerified(ctx, desc, bytes, sink);
}

base::Status MemoryTarget::PushBlob(const Context& ctx, const Descriptor& desc, BlobSource& source) {
  if (ctx.IsCancelled()) return Cancelled();
  auto bytes = ReadAll(source);
  if (!bytes.ok()) return bytes.status();
  VEX_RETURN_IF_ERROR(CheckContent(desc, *bytes, "blob"));
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.blob_pushes;
  blobs_[desc.digest] = std::move(*bytes);
  return base::Status::OK();
}

base::Result<bool> MemoryTarget::PushBlobUnlessPresent(const Context& ctx, const Descriptor& desc,
                                                       BlobSource& source) {
  auto exists = BlobExists(ctx, desc);
  if (!exists.ok()) return exists.status();
  if (*exists) return false;
  VEX_RETURN_IF_ERROR(PushBlob(ctx, desc, source));
  return true;
}

void MemoryTarget::PutBlob(const std::string& digest, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  blobs_[digest] = std::move(bytes);
}

void MemoryTarget::PutManifest(const std::string& digest, std::string media_type, std::string bytes,
                               const std::string& tag) {
  std::lock_guard<std::mutex> lock(mu_);
  manifests_[digest] = StoredManifest{std::move(media_type), std::move(bytes)};
  if (!tag.empty()) setTag(tag, digest);
}

std::string MemoryTarget::Content(const std::string& digest) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto b = blobs_.find(digest); b != blobs_.end()) return b->second;
  if (auto m = manifests_.find(digest); m != manifests_.end()) return m->second.bytes;
  return "";
}

MemoryTarget::Counts MemoryTarget::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

void MemoryTarget::setTag(const std::string& tag, const std::string& digest) {
  auto tagged = std::find_if(tags_.begin(), tags_.end(), [&](const auto& t) { return t.first == tag; });
  if (tagged != tags_.end()) {
    tagged->second = digest;
  } else {
    tags_.emplace_back(tag, digest);
  }
}

}  // namespace vex::registry
