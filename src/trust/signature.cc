#include "trust/signature.h"

#include "base/sha256.h"
#include "base/strings.h"

namespace vex::trust {

namespace {

using base::json::Value;

constexpr std::string_view kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

base::Status invalidPayload(const std::string& why) {
  return base::Status::Invalid(base::Sprintf("invalid signature payload: %s", why.c_str()));
}

// The object member `key` of v, or nullptr when v is no object or the
// member is missing or not an object.
const Value* objectMember(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it != v.end() && it->is_object() ? &*it : nullptr;
}

// The string member `key` of v, or nullptr.
const std::string* stringMember(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

base::Status invalidManifest(const std::string& why) {
  return base::Status::Invalid(base::Sprintf("invalid signature manifest: %s", why.c_str()));
}

// The config of a signature manifest: the digests of its layers.
std::string configFor(const Value& layers) {
  Value config = Value::object();
  config["architecture"] = "";
  config["created"] = kZeroTime;
  Value history = Value::array();
  Value diff_ids = Value::array();
  for (const Value& layer : layers) {
    history.push_back(Value{{"created", kZeroTime}});
    const std::string* digest = stringMember(layer, "digest");
    diff_ids.push_back(digest != nullptr ? *digest : "");
  }
  config["history"] = std::move(history);
  config["os"] = "";
  config["rootfs"] = Value{{"type", "layers"}, {"diff_ids", std::move(diff_ids)}};
  config["config"] = Value::object();
  return base::json::Write(config, {.indent = 0});
}

}  // namespace

std::string SignatureTag(std::string_view digest) {
  std::string tag(digest);
  if (size_t colon = tag.find(':'); colon != std::string::npos) tag[colon] = '-';
  return tag + ".sig";
}

std::string MakePayload(std::string_view docker_reference, std::string_view digest) {
  return "{\"critical\":{\"identity\":{\"docker-reference\":" + base::json::QuoteString(docker_reference) +
         "},\"image\":{\"docker-manifest-digest\":" + base::json::QuoteString(digest) +
         "},\"type\":" + base::json::QuoteString(kPayloadType) + "},\"optional\":null}";
}

base::Result<Payload> ParsePayload(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kMaxPayloadBytes) {
    return invalidPayload(base::Sprintf("larger than %s", base::ByteLimitText(kMaxPayloadBytes).c_str()));
  }
  auto doc = base::json::Parse(bytes);
  if (!doc.ok()) return invalidPayload("not JSON");
  const Value* critical = objectMember(*doc, "critical");
  if (critical == nullptr) return invalidPayload("no critical section");
  const std::string* type = stringMember(*critical, "type");
  if (type == nullptr || *type != kPayloadType) {
    return invalidPayload("type is not " + base::Quote(kPayloadType));
  }
  const Value* identity = objectMember(*critical, "identity");
  const std::string* reference = identity ? stringMember(*identity, "docker-reference") : nullptr;
  if (reference == nullptr) return invalidPayload("no docker-reference");
  const Value* image = objectMember(*critical, "image");
  const std::string* digest = image ? stringMember(*image, "docker-manifest-digest") : nullptr;
  if (digest == nullptr) return invalidPayload("no docker-manifest-digest");
  if (!registry::ValidateDigest(*digest).ok())
    return invalidPayload("docker-manifest-digest is not a digest");
  if (auto optional = doc->find("optional");
      optional != doc->end() && !optional->is_null() && !optional->is_object()) {
    return invalidPayload("optional is neither null nor an object");
  }
  return Payload{*reference, *digest};
}

std::string RepositoryPathOf(std::string_view docker_reference) {
  std::string_view ref = docker_reference;
  if (size_t at = ref.find('@'); at != std::string_view::npos) ref = ref.substr(0, at);
  size_t slash = ref.rfind('/');
  size_t colon = ref.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref = ref.substr(0, colon);
  }
  size_t first = ref.find('/');
  if (first == std::string_view::npos) return std::string(ref);
  std::string_view head = ref.substr(0, first);
  // A registry host has a dot or a port, or is localhost; anything else is
  // the path's first component.
  if (head.find_first_of(".:") != std::string_view::npos || head == "localhost") ref = ref.substr(first + 1);
  return std::string(ref);
}

base::Result<SignatureManifest> ParseSignatureManifest(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kMaxSignatureManifestBytes) {
    return invalidManifest(
        base::Sprintf("larger than %s", base::ByteLimitText(kMaxSignatureManifestBytes).c_str()));
  }
  auto doc = base::json::Parse(bytes);
  if (!doc.ok()) return invalidManifest("not JSON");
  if (!doc->is_object()) return invalidManifest("not a JSON object");
  if (auto media = doc->find("mediaType"); media != doc->end()) {
    if (!media->is_string() || (*media != registry::kMediaTypeImageManifest && *media != kDockerManifest)) {
      return invalidManifest("not an image manifest");
    }
  }
  auto layers = doc->find("layers");
  if (layers == doc->end() || !layers->is_array()) return invalidManifest("no layers");
  if (layers->size() > kMaxSignatureLayers) {
    return invalidManifest(
        base::Sprintf("%zu layers, more than the %zu read", layers->size(), kMaxSignatureLayers));
  }
  SignatureManifest out;
  out.layers = layers->size();
  for (const Value& layer : *layers) {
    auto desc = registry::DescriptorFromJson(layer);
    if (!desc.ok()) return invalidManifest(desc.status().message());
    if (!registry::ValidateDigest(desc->digest).ok()) return invalidManifest("a layer's digest is invalid");
    auto sig = desc->annotations.find(std::string(kSignatureAnnotation));
    if (sig == desc->annotations.end()) continue;
    SignatureLayer s;
    s.signature = sig->second;
    s.payload = std::move(*desc);
    out.signatures.push_back(std::move(s));
  }
  out.document = std::move(*doc);
  return out;
}

registry::Descriptor PayloadDescriptor(std::string_view payload, std::string_view signature_base64) {
  registry::Descriptor d;
  d.media_type = std::string(kPayloadMediaType);
  d.digest = base::Sha256Digest(payload);
  d.size = static_cast<int64_t>(payload.size());
  d.annotations[std::string(kSignatureAnnotation)] = std::string(signature_base64);
  return d;
}

BuiltManifest AppendSignature(const std::optional<SignatureManifest>& existing,
                              const registry::Descriptor& payload, std::string_view signature_base64) {
  Value doc;
  if (existing) {
    doc = existing->document;
  } else {
    doc = Value::object();
    doc["schemaVersion"] = 2;
    doc["mediaType"] = std::string(registry::kMediaTypeImageManifest);
    doc["config"] = Value::object();
    doc["layers"] = Value::array();
  }
  // What is written is an OCI image manifest, whatever form it was read in.
  doc["mediaType"] = std::string(registry::kMediaTypeImageManifest);
  registry::Descriptor layer = payload;
  layer.annotations[std::string(kSignatureAnnotation)] = std::string(signature_base64);
  doc["layers"].push_back(registry::DescriptorToJson(layer));
  BuiltManifest built;
  built.config = configFor(doc["layers"]);
  doc["config"] = Value{{"mediaType", std::string(kSignatureConfigMediaType)},
                        {"size", static_cast<int64_t>(built.config.size())},
                        {"digest", base::Sha256Digest(built.config)}};
  built.manifest = base::json::Write(doc, {.indent = 0});
  return built;
}

}  // namespace vex::trust
