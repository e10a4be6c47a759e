// The chunked form of a blob upload, for registries (or proxies in front of
// them) that refuse a blob in one request with 413: a new upload session,
// then PATCH requests of one chunk each, then the closing PUT with the
// digest, as the OCI distribution protocol pushes a blob in chunks.
//
// A chunk is 4 MiB, a size some registries hold as their maximum, or the
// registry's OCI-Chunk-Min-Length when it names a larger minimum on the
// session. A chunk refused with 413 (a proxy's limit on a request's size)
// goes again as half as long, down to the registry's minimum or 256 KiB. A
// 416 answer means the registry holds another amount than was sent: the
// upload asks the session how far it got and goes on from there. Going on
// from no more than the registry had acknowledged already counts as an
// attempt without progress: the third ends the upload, and so does a chunk
// that would take the bytes sent past four times the blob's size, with an
// error that says what the registry did ("chunked upload of <digest> (<n>
// bytes) stopped after 3 attempts without progress: the registry
// acknowledged <n> bytes, then answered 416 and reported holding <n>").
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "registry/types.h"

namespace vex::registry {

class AuthClient;
struct HttpResponse;

inline constexpr int64_t kDefaultChunkBytes = int64_t{4} * 1024 * 1024;
inline constexpr int64_t kSmallestChunkBytes = int64_t{256} * 1024;

// The upload session's URL from an answer that names it (Location header),
// resolved against the request's URL.
base::Result<std::string> UploadLocation(const HttpResponse& resp);

// Uploads source (desc.size bytes, rewound first) in chunks through a new
// session started with POST to uploads_url (".../blobs/uploads/").
base::Status ChunkedUpload(AuthClient& auth, const Context& ctx, const std::string& uploads_url,
                           const Descriptor& desc, BlobSource& source);

}  // namespace vex::registry
