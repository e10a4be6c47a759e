// Core OCI types shared by the registry client, the content store and the
// graph copy: descriptors, references, operation contexts, byte streams.
// Nothing here knows about skills.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vex::registry {

inline constexpr std::string_view kMediaTypeImageManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kMediaTypeImageIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kMediaTypeEmptyJSON = "application/vnd.oci.empty.v1+json";
inline constexpr std::string_view kAnnotationTitle = "org.opencontainers.image.title";
inline constexpr std::string_view kAnnotationCreated = "org.opencontainers.image.created";
// The empty config of an artifact, and the sha256 of it.
inline constexpr std::string_view kEmptyJSON = "{}";
inline constexpr std::string_view kEmptyJSONDigest =
    "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
// Limit on manifests, tag lists and other metadata read into memory.
inline constexpr int64_t kMaxMetadataBytes = 4 * 1024 * 1024;

// An OCI content descriptor.
struct Descriptor {
  std::string media_type;
  std::string digest;  // "sha256:" + 64 lower-case hex digits
  int64_t size = 0;
  std::map<std::string, std::string> annotations;  // ascending byte order
  std::optional<std::string> data;                 // raw bytes (base64 in JSON)
  std::string artifact_type;

  std::optional<std::string> Title() const;
};

// JSON members in the order mediaType, artifactType, digest, size,
// annotations, data; empty optional members left out.
base::json::Value DescriptorToJson(const Descriptor& d);
base::Result<Descriptor> DescriptorFromJson(const base::json::Value& v);

// The descriptor of kEmptyJSON (media type, digest, size), and whether a
// descriptor names it.
Descriptor EmptyJSONDescriptor();
bool IsEmptyJSON(const Descriptor& d);

// Checks "sha256:<64 lower-case hex>".
base::Status ValidateDigest(std::string_view digest);

// What one operation carries: scope hints for Bearer token requests and a
// cancellation flag. Cheap to copy; copies share the flag.
struct Context {
  std::vector<std::string> scopes;  // "repository:<path>:<actions>"
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  // A copy with one more scope hint.
  Context WithScope(std::string scope) const;
  bool IsCancelled() const { return cancelled && cancelled->load(); }
};

// Whether text is a tag the distribution protocol accepts: a word character,
// then up to 127 word characters, dots and hyphens.
bool IsValidTag(std::string_view tag);

// Whether text is a repository path the distribution protocol accepts:
// lower-case components joined by '/'.
bool IsValidRepository(std::string_view repository);

// "repository:<repo>:pull" or "...:pull,push".
std::string RepositoryScope(std::string_view repository, bool push);

// <registry>/<repository>[:tag|@digest]
struct Reference {
  std::string registry;    // host or host:port
  std::string repository;  // path below the registry
  std::string reference;   // tag or digest, may be empty

  // Errors: "invalid reference: invalid registry %q",
  //         "invalid reference: invalid repository %q".
  static base::Result<Reference> Parse(std::string_view text);
  // registry/repository, then ":tag" or "@digest" when reference is set.
  std::string String() const;
};

// The host a registry's distribution API answers at: the registry itself,
// except Docker Hub, which people write "docker.io" and which answers as
// "registry-1.docker.io".
std::string APIHost(std::string_view registry);

// A source of bytes that can be read again from the start (for retries).
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // Reads up to n bytes; 0 at the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Starts over from the first byte; false when that is impossible.
  virtual bool Rewind() = 0;
};

// Receives bytes as they arrive.
class BlobSink {
 public:
  virtual ~BlobSink() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
  // Called once after the last Write; the sink checks and commits.
  virtual base::Status Commit() = 0;
};

std::unique_ptr<BlobSource> NewStringSource(std::string bytes);
// Reads the file at path from the start; Rewind reopens/seeks.
base::Result<std::unique_ptr<BlobSource>> NewFileSource(const std::string& path);

}  // namespace vex::registry
