#include "trust/verifier.h"

#include <map>
#include <optional>

#include "base/sha256.h"
#include "base/strings.h"

namespace vex::trust {

namespace {

// Collects a blob of at most `limit` bytes in memory; one byte more fails.
class BoundedSink : public registry::BlobSink {
 public:
  explicit BoundedSink(int64_t limit) : limit_(limit) {}
  base::Status Write(std::string_view bytes) override {
    if (static_cast<int64_t>(bytes_.size() + bytes.size()) > limit_) {
      return base::Status::Invalid("payload larger than its descriptor says");
    }
    bytes_.append(bytes);
    return base::Status::OK();
  }
  base::Status Commit() override { return base::Status::OK(); }
  std::string& bytes() { return bytes_; }

 private:
  const int64_t limit_;
  std::string bytes_;
};

// Whether a failed fetch says something about the registry's content (a
// missing or wrong blob: that signature fails) rather than about reaching it.
bool isContentFailure(const base::Status& st) { return st.IsNotFound() || st.IsInvalid(); }

// What was seen of the signatures that did not pass.
struct Findings {
  size_t signatures = 0;
  std::optional<Payload> other;  // the first payload a trusted key signed that names another artifact
  std::string other_key;
};

// The decoded signature of a layer, or nullopt when it is not one.
std::optional<std::string> decodedSignature(const SignatureLayer& layer) {
  if (layer.signature.size() > kMaxSignatureText) return std::nullopt;
  std::string der;
  if (!base::Base64Decode(layer.signature, &der) || der.empty()) return std::nullopt;
  return der;
}

}  // namespace

const base::Status& ErrUnsigned() {
  static const base::Status mark = base::Status::Error(base::ErrorKind::kInvalid, "");
  return mark;
}

const base::Status& ErrUntrusted() {
  static const base::Status mark = base::Status::Error(base::ErrorKind::kInvalid, "");
  return mark;
}

const base::Status& ErrOtherArtifact() {
  static const base::Status mark = base::Status::Error(base::ErrorKind::kInvalid, "");
  return mark;
}

base::Result<Verified> Verify(registry::Target& target, const registry::Context& ctx, const Subject& subject,
                              const std::vector<TrustedKey>& keys) {
  const registry::Context scoped =
      ctx.WithScope(registry::RepositoryScope(subject.repository, /*push=*/false));
  const std::string unsigned_text = base::Sprintf("not signed: no signature of %s in %s",
                                                  subject.digest.c_str(), subject.DockerReference().c_str());
  auto fetched = target.FetchManifest(scoped, SignatureTag(subject.digest));
  if (!fetched.ok()) {
    if (fetched.status().IsNotFound()) return ErrUnsigned().Wrap(unsigned_text);
    return fetched.status().Wrap("failed to read the signatures");
  }
  auto manifest = ParseSignatureManifest(fetched->bytes);
  if (!manifest.ok()) {
    return ErrUntrusted().Wrap(
        base::Sprintf("no trusted signature: %s", manifest.status().message().c_str()));
  }
  fetched->bytes.clear();
  if (manifest->signatures.empty()) return ErrUnsigned().Wrap(unsigned_text);

  Findings seen;
  std::map<std::string, std::string> payloads;  // by digest: layers may share one
  for (const SignatureLayer& layer : manifest->signatures) {
    if (ctx.IsCancelled()) return base::Status::Error(base::ErrorKind::kCancelled, "context canceled");
    ++seen.signatures;
    std::optional<std::string> der = decodedSignature(layer);
    if (!der || layer.payload.media_type != kPayloadMediaType || layer.payload.size > kMaxPayloadBytes)
      continue;
    auto cached = payloads.find(layer.payload.digest);
    if (cached == payloads.end()) {
      BoundedSink sink(layer.payload.size);
      base::Status st = target.FetchBlob(scoped, layer.payload, sink);
      if (!st.ok() && !isContentFailure(st)) return st.Wrap("failed to read a signature payload");
      // The bytes are what the descriptor names, whatever the target checked.
      if (!st.ok() || base::Sha256Digest(sink.bytes()) != layer.payload.digest) continue;
      cached = payloads.emplace(layer.payload.digest, std::move(sink.bytes())).first;
    }
    const std::string& payload = cached->second;
    for (const TrustedKey& trusted : keys) {
      if (!trusted.key.Verify(payload, *der)) continue;
      auto parsed = ParsePayload(payload);
      if (!parsed.ok()) break;  // signed, but not a statement about any image
      if (parsed->manifest_digest == subject.digest &&
          RepositoryPathOf(parsed->docker_reference) == subject.repository) {
        return Verified{trusted.name, trusted.key.Fingerprint()};
      }
      if (!seen.other) {
        seen.other = std::move(*parsed);
        seen.other_key = trusted.name;
      }
      break;
    }
  }
  if (seen.other) {
    return ErrOtherArtifact().Wrap(base::Sprintf(
        "signed for another artifact: trusted key %s signed %s, not %s@%s", seen.other_key.c_str(),
        base::Quote(seen.other->docker_reference + "@" + seen.other->manifest_digest).c_str(),
        subject.DockerReference().c_str(), subject.digest.c_str()));
  }
  return ErrUntrusted().Wrap(
      base::Sprintf("no trusted signature: none of the %zu signature(s) of %s verifies "
                    "with a key the project trusts",
                    seen.signatures, subject.digest.c_str()));
}

}  // namespace vex::trust
