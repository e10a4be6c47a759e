#include "trust/signer.h"

#include <optional>

#include "base/sha256.h"
#include "base/strings.h"

namespace vex::trust {

namespace {

constexpr int kAttempts = 3;

// Whether the manifest holds a layer for this payload with this signature.
bool holds(const SignatureManifest& m, const registry::Descriptor& payload, std::string_view signature) {
  for (const SignatureLayer& s : m.signatures) {
    if (s.payload.digest == payload.digest && s.signature == signature) return true;
  }
  return false;
}

// The signature manifest the tag names now, or nullopt when there is none.
base::Result<std::optional<SignatureManifest>> current(registry::Target& target, const registry::Context& ctx,
                                                       const std::string& tag) {
  auto fetched = target.FetchManifest(ctx, tag);
  if (!fetched.ok()) {
    if (fetched.status().IsNotFound()) return std::optional<SignatureManifest>();
    return fetched.status().Wrap("failed to read the signatures");
  }
  auto parsed = ParseSignatureManifest(fetched->bytes);
  if (!parsed.ok()) return parsed.status().Wrap("the tag " + tag + " is left as it is");
  return std::optional<SignatureManifest>(std::move(*parsed));
}

}  // namespace

base::Result<size_t> Sign(registry::Target& target, const registry::Context& ctx, const Subject& subject,
                          const SigningKey& key) {
  const registry::Context scoped =
      ctx.WithScope(registry::RepositoryScope(subject.repository, /*push=*/true));
  const std::string tag = SignatureTag(subject.digest);
  const std::string payload = MakePayload(subject.DockerReference(), subject.digest);
  auto der = key.Sign(payload);
  if (!der.ok()) return der.status();
  const std::string signature = base::Base64Encode(*der);
  const registry::Descriptor layer = PayloadDescriptor(payload, signature);

  for (int attempt = 0;; ++attempt) {
    auto existing = current(target, scoped, tag);
    if (!existing.ok()) return existing.status();
    if (*existing && (*existing)->layers >= kMaxSignatureLayers) {
      return base::Status::Invalid(base::Sprintf(
          "the tag %s already holds %zu layers, the most that are read", tag.c_str(), (*existing)->layers));
    }
    const BuiltManifest built = AppendSignature(*existing, layer, signature);
    auto payload_source = registry::NewStringSource(payload);
    auto pushed = target.PushBlobUnlessPresent(scoped, layer, *payload_source);
    if (!pushed.ok()) return pushed.status().Wrap("failed to push the signature payload");
    registry::Descriptor config{.media_type = std::string(kSignatureConfigMediaType),
                                .digest = base::Sha256Digest(built.config),
                                .size = static_cast<int64_t>(built.config.size())};
    auto config_source = registry::NewStringSource(built.config);
    pushed = target.PushBlobUnlessPresent(scoped, config, *config_source);
    if (!pushed.ok()) return pushed.status().Wrap("failed to push the signature config");
    registry::Descriptor manifest{.media_type = std::string(registry::kMediaTypeImageManifest),
                                  .digest = base::Sha256Digest(built.manifest),
                                  .size = static_cast<int64_t>(built.manifest.size())};
    base::Status st = target.PushManifest(scoped, manifest, built.manifest, tag);
    if (!st.ok()) return st.Wrap("failed to push the signature manifest");

    // Another signer may have written the tag between the read and the
    // write: the signature is in place only when the tag still holds it.
    auto now = current(target, scoped, tag);
    if (!now.ok()) return now.status();
    if (*now && holds(**now, layer, signature)) return (*now)->signatures.size();
    if (attempt + 1 == kAttempts) {
      return base::Status::Error(base::ErrorKind::kRegistry,
                                 "the signature was replaced by another writer of " + tag + " three times");
    }
  }
}

}  // namespace vex::trust
