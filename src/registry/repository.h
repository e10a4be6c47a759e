// Repository: an authenticated handle on one registry repository, speaking
// the OCI distribution protocol over HTTPS (libcurl); the Target the
// commands use.
//
// The handle owns an HTTP client (User-Agent, retries, redirects, proxies,
// custom CA from SSL_CERT_FILE / SSL_CERT_DIR) and a token cache. All methods
// are safe to call from several threads at once: the graph copy runs up to
// three transfers in parallel on one handle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "registry/retry.h"
#include "registry/target.h"
#include "registry/types.h"

namespace vex::registry {

// Bounds on one tag listing, all its pages together: a registry may answer
// every page with a link to yet another, also a page without a tag.
inline constexpr int64_t kMaxListedTags = 10000;
inline constexpr int64_t kMaxTagListBytes = 16 * 1024 * 1024;
inline constexpr int64_t kMaxTagListPages = 1000;

struct Credential {
  std::string username;
  std::string password;
};

struct RepositoryOptions {
  std::string user_agent;       // sent on every request, token requests included
  std::string credential_host;  // the only host that receives the credential
  Credential credential;
  // When and how long to wait before repeating a request; tests replace the
  // clock and the random source.
  RetryPolicy retry;
};

class Repository : public Target {
 public:
  static base::Result<std::unique_ptr<Repository>> New(Reference ref, RepositoryOptions options);
  ~Repository() override;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  const Reference& reference() const;

  // All tags, following Link headers; in the order received. Entries that
  // are not valid tags ([A-Za-z0-9_][A-Za-z0-9._-]{0,127}) are left out.
  // More than kMaxListedTags entries, or more than kMaxTagListBytes of
  // pages, fail ("tag list exceeds the limit of 10000 tags", "... of 16
  // MiB"). Adds the pull scope hint itself.
  base::Result<std::vector<std::string>> Tags(const Context& ctx) override;

  // Resolves a tag or digest to the manifest's descriptor and fetches its
  // bytes (at most 4 MiB), checking them against the digest. A 404 reads
  // "<registry>/<repository>:<tag>: not found" (kind kNotFound).
  base::Result<Manifest> FetchManifest(const Context& ctx, std::string_view reference) override;
  // Fetches a manifest by its descriptor's digest, reading at most its
  // declared size (which may not pass 4 MiB).
  base::Result<std::string> FetchManifestByDescriptor(const Context& ctx, const Descriptor& desc) override;
  // Puts manifest bytes under a tag (or under its digest when tag is empty).
  base::Status PushManifest(const Context& ctx, const Descriptor& desc, std::string_view bytes,
                            std::string_view tag) override;

  base::Result<bool> BlobExists(const Context& ctx, const Descriptor& desc) override;
  // Streams the blob into sink, checking size and digest; calls sink.Commit().
  base::Status FetchBlob(const Context& ctx, const Descriptor& desc, BlobSink& sink) override;
  // Uploads a blob (POST then PUT with ?digest=). The source is rewound for a
  // retry. A blob refused with 413 as too large goes again in chunks
  // (chunked_upload.h). Error answers carry the marks of errors.h.
  base::Status PushBlob(const Context& ctx, const Descriptor& desc, BlobSource& source) override;
  // Uploads a blob unless the repository holds it, in one request fewer than
  // BlobExists then PushBlob: the upload starts as a mount from the
  // repository itself, which a registry that holds the blob answers with 201
  // (false: nothing sent) and one that does not, or does not mount, with an
  // upload session (true: uploaded). A registry that ignores the mount takes
  // the bytes again, so this suits small blobs.
  base::Result<bool> PushBlobUnlessPresent(const Context& ctx, const Descriptor& desc,
                                           BlobSource& source) override;

 private:
  struct Impl;
  explicit Repository(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vex::registry
