#include "registry/repository.h"

#include "base/json.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "registry/auth_client.h"
#include "registry/challenge.h"
#include "registry/chunked_upload.h"
#include "registry/errors.h"
#include "registry/http_client.h"
#include "registry/listing.h"
#include "registry/url.h"
#include "registry/verifying_writer.h"

namespace vex::registry {

namespace {

using base::Result;
using base::Status;

constexpr std::string_view kManifestAccept =
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.oci.image.index.v1+json, "
    "application/vnd.oci.artifact.manifest.v1+json";

// size: what the answer or the descriptor says; -1 when unknown.
Status SizeLimitError(int64_t size) {
  std::string shown = size >= 0 ? std::to_string(size) : "unknown";
  return Status::Error(base::ErrorKind::kRegistry,
                       base::Sprintf("content size %s exceeds MaxMetadataBytes %lld: size exceeds limit",
                                     shown.c_str(), static_cast<long long>(kMaxMetadataBytes)));
}

Status HeaderDigestMismatch(const HttpResponse& resp, const std::string& received,
                            const std::string& expected) {
  return Status::Error(base::ErrorKind::kRegistry,
                       ExchangeText(resp) +
                           ": invalid response; digest mismatch in Docker-Content-Digest: received " +
                           base::Quote(received) + " when expecting " + base::Quote(expected));
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string MediaType(const std::optional<std::string>& content_type) {
  if (!content_type) return "";
  std::string_view v = *content_type;
  v = v.substr(0, v.find(';'));
  return base::ToLowerASCII(base::TrimSpace(v));
}

}  // namespace

struct Repository::Impl {
  Impl(Reference r, RepositoryOptions options)
      : ref(std::move(r)),
        host(APIHost(ref.registry)),
        http(HttpClientOptions{options.user_agent, std::move(options.retry)}),
        auth(&http, options.credential_host.empty() ? host : options.credential_host,
             std::move(options.credential)) {}

  std::string BaseURL() const { return "https://" + host + "/v2/" + ref.repository; }
  Context Pull(const Context& ctx) const { return ctx.WithScope(RepositoryScope(ref.repository, false)); }
  Context Push(const Context& ctx) const { return ctx.WithScope(RepositoryScope(ref.repository, true)); }
  // GET of a manifest by tag or digest, accepting every manifest type.
  HttpRequest ManifestRequest(std::string_view reference) const;
  // "<registry>/<repository>:<tag>: not found" (or "@<digest>").
  Status ManifestNotFound(std::string_view reference) const;
  // Sends the blob with PUT to the upload session a POST started; in chunks
  // when the registry answers 413 (chunked_upload.h).
  Status FinishUpload(const Context& c, const Descriptor& desc, BlobSource& source,
                      const HttpResponse& started);

  Reference ref;
  std::string host;
  HttpClient http;
  AuthClient auth;
};

Result<std::unique_ptr<Repository>> Repository::New(Reference ref, RepositoryOptions options) {
  auto impl = std::make_unique<Impl>(std::move(ref), std::move(options));
  return std::unique_ptr<Repository>(new Repository(std::move(impl)));
}

Repository::Repository(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Repository::~Repository() = default;

const Reference& Repository::reference() const { return impl_->ref; }

Result<std::vector<std::string>> Repository::Tags(const Context& ctx) {
  static constexpr ListingShape kTagList{"tag list", "tags", "tags"};
  static constexpr ListingBounds kBounds{kMaxListedTags, kMaxTagListBytes, kMaxTagListPages};
  // A name outside the tag grammar cannot name a manifest; it can only
  // carry terminal escapes or a fake console line to whoever prints it.
  return ListPages(impl_->auth, impl_->Pull(ctx), impl_->BaseURL() + "/tags/list", kTagList, kBounds,
                   [](const std::string& tag) { return IsValidTag(tag); });
}

HttpRequest Repository::Impl::ManifestRequest(std::string_view reference) const {
  HttpRequest req;
  req.url = BaseURL() + "/manifests/" + std::string(reference);
  SetHeader(req.headers, "Accept", std::string(kManifestAccept));
  return req;
}

Status Repository::Impl::ManifestNotFound(std::string_view reference) const {
  Reference full = ref;
  full.reference = std::string(reference);
  return Status::NotFound(full.String() + ": not found");
}

Result<Repository::Manifest> Repository::FetchManifest(const Context& ctx, std::string_view reference) {
  Context c = impl_->Pull(ctx);
  HttpRequest req = impl_->ManifestRequest(reference);
  BodyOptions body;
  body.limit = kMaxMetadataBytes;
  Result<HttpResponse> resp = impl_->auth.Do(c, req, body);
  if (!resp.ok()) return resp.status();
  if (resp->status == 404) return impl_->ManifestNotFound(reference);
  if (resp->status != 200) return ErrorAnswer(*resp);
  if (resp->body_over_limit) return SizeLimitError(resp->ContentLength());

  Manifest m;
  m.bytes = std::move(resp->body);
  m.descriptor.media_type = MediaType(resp->Header("content-type"));
  m.descriptor.size = static_cast<int64_t>(m.bytes.size());
  m.descriptor.digest = base::Sha256Digest(m.bytes);
  std::optional<std::string> header = resp->Header("docker-content-digest");
  if (header && !header->empty() && *header != m.descriptor.digest) {
    return HeaderDigestMismatch(*resp, *header, m.descriptor.digest);
  }
  if (ValidateDigest(reference).ok() && reference != m.descriptor.digest) {
    return Status::Error(
        base::ErrorKind::kRegistry,
        std::string(reference) + ": mismatched digest: the content hashes to " + m.descriptor.digest);
  }
  return m;
}

Result<std::string> Repository::FetchManifestByDescriptor(const Context& ctx, const Descriptor& desc) {
  VEX_RETURN_IF_ERROR(ValidateDigest(desc.digest));
  if (desc.size > kMaxMetadataBytes) return SizeLimitError(desc.size);
  Context c = impl_->Pull(ctx);
  HttpRequest req = impl_->ManifestRequest(desc.digest);
  BytesSink sink;
  VerifyingWriter writer(desc, sink);
  BodyOptions body;
  body.stream = [&writer](std::string_view bytes) { return writer.Write(bytes); };
  Result<HttpResponse> resp = impl_->auth.Do(c, req, body);
  if (!resp.ok()) return resp.status();
  if (resp->status == 404) return impl_->ManifestNotFound(desc.digest);
  if (resp->status != 200) return ErrorAnswer(*resp);
  VEX_RETURN_IF_ERROR(writer.Finish());
  return sink.Take();
}

base::Status Repository::PushManifest(const Context& ctx, const Descriptor& desc, std::string_view bytes,
                                      std::string_view tag) {
  if (base::Sha256Digest(bytes) != desc.digest || static_cast<int64_t>(bytes.size()) != desc.size) {
    return Status::Invalid(desc.digest + ": the manifest bytes do not match their descriptor");
  }
  // A tag outside the protocol's grammar would only come back as a malformed URL.
  if (!tag.empty() && !IsValidTag(tag)) {
    return Status::Invalid("invalid reference: invalid tag " + base::Quote(tag));
  }
  Context c = impl_->Push(ctx);
  std::unique_ptr<BlobSource> source = NewStringSource(std::string(bytes));
  HttpRequest req;
  req.method = "PUT";
  std::string target = tag.empty() ? desc.digest : std::string(tag);
  req.url = impl_->BaseURL() + "/manifests/" + target;
  SetHeader(req.headers, "Content-Type", desc.media_type);
  req.body = source.get();
  req.body_size = desc.size;
  Result<HttpResponse> resp = impl_->auth.Do(c, req);
  if (!resp.ok()) return resp.status();
  if (resp->status != 201) return ManifestPushError(*resp);
  std::optional<std::string> header = resp->Header("docker-content-digest");
  if (header && !header->empty() && *header != desc.digest)
    return HeaderDigestMismatch(*resp, *header, desc.digest);
  return Status::OK();
}

Result<bool> Repository::BlobExists(const Context& ctx, const Descriptor& desc) {
  Context c = impl_->Pull(ctx);
  HttpRequest req;
  req.method = "HEAD";
  req.url = impl_->BaseURL() + "/blobs/" + desc.digest;
  Result<HttpResponse> resp = impl_->auth.Do(c, req);
  if (!resp.ok()) return resp.status();
  if (resp->status == 200) return true;
  if (resp->status == 404) return false;
  return ErrorAnswer(*resp);
}

base::Status Repository::FetchBlob(const Context& ctx, const Descriptor& desc, BlobSink& sink) {
  VEX_RETURN_IF_ERROR(ValidateDigest(desc.digest));
  Context c = impl_->Pull(ctx);
  HttpRequest req;
  req.url = impl_->BaseURL() + "/blobs/" + desc.digest;
  VerifyingWriter writer(desc, sink);
  BodyOptions body;
  body.stream = [&writer](std::string_view bytes) { return writer.Write(bytes); };
  Result<HttpResponse> resp = impl_->auth.Do(c, req, body);
  if (!resp.ok()) return resp.status();
  if (resp->status == 404) return Status::NotFound(desc.digest + ": not found");
  if (resp->status != 200) return ErrorAnswer(*resp);
  return writer.Finish();
}

Status Repository::Impl::FinishUpload(const Context& c, const Descriptor& desc, BlobSource& source,
                                      const HttpResponse& started) {
  Result<std::string> upload = UploadLocation(started);
  if (!upload.ok()) return upload.status();
  HttpRequest put;
  put.method = "PUT";
  put.url = AppendQuery(*upload, "digest", desc.digest);
  SetHeader(put.headers, "Content-Type", "application/octet-stream");
  put.body = &source;
  put.body_size = desc.size;
  Result<HttpResponse> resp = auth.Do(c, put);
  if (!resp.ok()) return resp.status();
  // Too large for one request (for the registry, or a proxy in front of it):
  // the same bytes go again in chunks, in a session of their own.
  if (resp->status == 413) return ChunkedUpload(auth, c, BaseURL() + "/blobs/uploads/", desc, source);
  if (resp->status != 201) return ErrorAnswer(*resp);
  return Status::OK();
}

base::Status Repository::PushBlob(const Context& ctx, const Descriptor& desc, BlobSource& source) {
  VEX_RETURN_IF_ERROR(ValidateDigest(desc.digest));
  Context c = impl_->Push(ctx);
  HttpRequest start;
  start.method = "POST";
  start.url = impl_->BaseURL() + "/blobs/uploads/";
  Result<HttpResponse> resp = impl_->auth.Do(c, start);
  if (!resp.ok()) return resp.status();
  if (resp->status != 202) return ErrorAnswer(*resp);
  return impl_->FinishUpload(c, desc, source, *resp);
}

Result<bool> Repository::PushBlobUnlessPresent(const Context& ctx, const Descriptor& desc,
                                               BlobSource& source) {
  VEX_RETURN_IF_ERROR(ValidateDigest(desc.digest));
  Context c = impl_->Push(ctx);
  HttpRequest start;
  start.method = "POST";
  start.url = AppendQuery(AppendQuery(impl_->BaseURL() + "/blobs/uploads/", "mount", desc.digest), "from",
                          impl_->ref.repository);
  Result<HttpResponse> resp = impl_->auth.Do(c, start);
  if (!resp.ok()) return resp.status();
  if (resp->status == 201) return false;  // the repository holds it already
  if (resp->status != 202) return ErrorAnswer(*resp);
  VEX_RETURN_IF_ERROR(impl_->FinishUpload(c, desc, source, *resp));
  return true;
}

}  // namespace vex::registry
