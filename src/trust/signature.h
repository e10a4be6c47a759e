// The signature format other OCI signing tools write and read: for the
// manifest sha256:<hex>, the tag sha256-<hex>.sig of the same repository
// names an OCI image manifest with one layer per signature. Each layer is a
// small JSON payload naming the repository and the signed manifest digest
// ("simple signing"), and carries in an annotation the base64 of the DER
// ECDSA signature of the payload's bytes. A second signature is a second
// layer; earlier ones stay.
//
// Everything here works on bytes in memory, within the bounds below; the
// registry is reached by signer.h and verifier.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "registry/types.h"

namespace vex::trust {

inline constexpr std::string_view kPayloadMediaType = "application/vnd.dev.cosign.simplesigning.v1+json";
inline constexpr std::string_view kSignatureAnnotation = "dev.cosignproject.cosign/signature";
inline constexpr std::string_view kPayloadType = "cosign container image signature";
inline constexpr std::string_view kSignatureConfigMediaType = "application/vnd.oci.image.config.v1+json";

// Bounds on what a registry's signature tag may hold: a signature manifest
// of at most 1 MiB with at most 256 layers, payloads of at most 64 KiB and
// signatures of at most 2 KiB of base64.
inline constexpr int64_t kMaxSignatureManifestBytes = 1 << 20;
inline constexpr size_t kMaxSignatureLayers = 256;
inline constexpr int64_t kMaxPayloadBytes = 64 * 1024;
inline constexpr size_t kMaxSignatureText = 2048;

// "sha256-<hex>.sig" for the digest "sha256:<hex>".
std::string SignatureTag(std::string_view digest);

// The manifest a signature is made for.
struct Subject {
  std::string registry;    // host[:port]
  std::string repository;  // "<namespace>/<name>"
  std::string digest;      // "sha256:<hex>"

  // "<registry>/<repository>", as a payload names it.
  std::string DockerReference() const { return registry + "/" + repository; }
};

// What a payload says: the repository ("<registry>/<namespace>/<name>") and
// the manifest digest it was made for.
struct Payload {
  std::string docker_reference;
  std::string manifest_digest;
};

// The payload's bytes, compact JSON in the member order the other tools
// write:
// {"critical":{"identity":{"docker-reference":"<ref>"},"image":{"docker-manifest-digest":"<digest>"},
//  "type":"cosign container image signature"},"optional":null}
std::string MakePayload(std::string_view docker_reference, std::string_view digest);
// Reads a payload (at most kMaxPayloadBytes). Refused: what is not JSON, a
// type other than kPayloadType, a missing or non-string reference or
// digest, a digest that is not "sha256:<64 hex>".
base::Result<Payload> ParsePayload(std::string_view bytes);

// The repository path ("<namespace>/<name>") a reference names: what is
// left when the registry host in front, and a tag or digest behind, are
// taken off. A copy on another registry keeps the same path.
std::string RepositoryPathOf(std::string_view docker_reference);

// One layer of a signature manifest that carries the signature annotation.
struct SignatureLayer {
  registry::Descriptor payload;  // the layer's descriptor
  std::string signature;         // the annotation's value, base64 (not yet decoded)
};

// A signature manifest as read from the registry.
struct SignatureManifest {
  base::json::Value document;              // the whole manifest, kept as it was
  std::vector<SignatureLayer> signatures;  // the layers with the annotation, in order
  size_t layers = 0;                       // all layers, signatures or not
};

// Reads a signature manifest: at most kMaxSignatureManifestBytes, an OCI
// image manifest whose layers are descriptors, at most kMaxSignatureLayers
// of them. Errors read "invalid signature manifest: ...".
base::Result<SignatureManifest> ParseSignatureManifest(std::string_view bytes);

// A signature manifest with one more layer: `existing` (or none) with a
// layer for the payload and its base64 signature appended, and a config
// listing every layer's digest. Everything else of `existing` stays.
struct BuiltManifest {
  std::string manifest;
  std::string config;
};
BuiltManifest AppendSignature(const std::optional<SignatureManifest>& existing,
                              const registry::Descriptor& payload, std::string_view signature_base64);

// The descriptor of a payload blob (its media type, digest and size) with
// the signature annotation.
registry::Descriptor PayloadDescriptor(std::string_view payload, std::string_view signature_base64);

}  // namespace vex::trust
