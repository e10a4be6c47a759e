#include "registry/chunked_upload.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/strings.h"
#include "registry/auth_client.h"
#include "registry/errors.h"
#include "registry/http_client.h"
#include "registry/url.h"

namespace vex::registry {

namespace {

using base::Result;
using base::Status;

// Attempts that bring the upload no further than the registry has already
// acknowledged (a chunk it refuses with 416, a session that holds less than
// it acknowledged) before the upload gives up; and the most bytes sent in
// chunks, as a multiple of the blob's size: enough for chunks halved after
// 413s (at most twice the blob) and a resume, never an upload that goes
// round for ever.
constexpr int kMaxAttemptsWithoutProgress = 3;
constexpr int64_t kMaxSentPerBlobByte = 4;

Status Malformed(const HttpResponse& resp, const std::string& what) {
  return Status::Error(base::ErrorKind::kRegistry, ExchangeText(resp) + ": " + what);
}

// A decimal count of bytes; -1 when absent or malformed.
int64_t ParseCount(const std::optional<std::string>& text) {
  if (!text || text->empty()) return -1;
  int64_t n = -1;
  const char* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, n);
  return ec == std::errc() && at == end && n >= 0 ? n : -1;
}

// The source, read from any offset: moving back rewinds it and reads
// forward again, which also keeps the copy's byte counter right.
class Seeker {
 public:
  explicit Seeker(BlobSource& source) : source_(source) {}
  BlobSource& source() { return source_; }
  int64_t position() const { return position_; }
  void Advance(int64_t n) { position_ += n; }
  Status SeekTo(int64_t offset) {
    if (offset < position_) {
      if (!source_.Rewind()) return Status::IOError("cannot read the blob again from its start");
      position_ = 0;
    }
    char buf[65536];
    while (position_ < offset) {
      auto got = source_.Read(buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, offset - position_)));
      if (!got.ok()) return got.status();
      if (*got == 0) return Status::IOError("the blob ended early");
      position_ += static_cast<int64_t>(*got);
    }
    return Status::OK();
  }

 private:
  BlobSource& source_;
  int64_t position_ = 0;
};

// One chunk of the source as a request body; a repeat of the request reads
// the same bytes again.
class ChunkSource : public BlobSource {
 public:
  ChunkSource(Seeker& seeker, int64_t offset, int64_t length)
      : seeker_(seeker), offset_(offset), length_(length) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (seeker_.position() != offset_ + read_) VEX_RETURN_IF_ERROR(seeker_.SeekTo(offset_ + read_));
    const int64_t left = length_ - read_;
    if (left <= 0) return size_t{0};
    auto got =
        seeker_.source().Read(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left)));
    if (!got.ok()) return got;
    read_ += static_cast<int64_t>(*got);
    seeker_.Advance(static_cast<int64_t>(*got));
    return got;
  }
  bool Rewind() override {
    read_ = 0;
    return true;  // the next Read seeks
  }

 private:
  Seeker& seeker_;
  const int64_t offset_;
  const int64_t length_;
  int64_t read_ = 0;
};

// How many bytes the session holds, from the Range header ("0-<last>") of
// an answer about it; "0-0" is how registries report an empty session.
Result<int64_t> HeldBytes(const HttpResponse& resp, int64_t size) {
  std::optional<std::string> range = resp.Header("range");
  if (!range || range->rfind("0-", 0) != 0) return Malformed(resp, "missing or malformed Range header");
  const int64_t last = ParseCount(range->substr(2));
  if (last < 0) return Malformed(resp, "malformed Range header " + base::Quote(*range));
  const int64_t held = last == 0 ? 0 : last + 1;
  if (held > size) return Malformed(resp, "the registry holds more bytes than the blob has");
  return held;
}

// Asks the session how far the upload got.
Result<HttpResponse> SessionStatus(AuthClient& auth, const Context& ctx, const std::string& location) {
  HttpRequest req;
  req.url = location;
  auto resp = auth.Do(ctx, req);
  if (!resp.ok()) return resp.status();
  if (resp->status != 204 && resp->status != 200) return ErrorAnswer(*resp);
  return resp;
}

// The registry's smallest chunk (OCI-Chunk-Min-Length); 0 when it names none.
int64_t MinimumChunk(const HttpResponse& started) {
  return std::max<int64_t>(ParseCount(started.Header("oci-chunk-min-length")), 0);
}

// How long the next chunk after one of `length` bytes refused with 413 may
// be; 0 when it cannot be shorter (the registry's minimum, or the smallest
// chunk worth a request of its own).
int64_t HalvedChunk(int64_t length, int64_t minimum) {
  const int64_t half = length / 2;
  return half >= std::max(minimum, kSmallestChunkBytes) ? half : 0;
}

// What the registry has acknowledged of one upload, and what it cost: the
// most bytes it ever said it held, the attempts since that last grew, and
// the bytes sent. Ends the upload when it goes round without getting
// further.
class UploadProgress {
 public:
  explicit UploadProgress(const Descriptor& desc) : desc_(desc) {}

  // Before a chunk of `length` bytes goes.
  Status Send(int64_t length) {
    if (sent_ + length > kMaxSentPerBlobByte * desc_.size) {
      return Stopped(base::Sprintf("before sending more than %lld times its size (%lld bytes sent)",
                                   static_cast<long long>(kMaxSentPerBlobByte),
                                   static_cast<long long>(sent_)));
    }
    sent_ += length;
    return Status::OK();
  }
  // The registry holds `offset` bytes, as its 202 to a chunk says.
  void Acknowledged(int64_t offset) {
    if (offset <= acknowledged_) return;
    acknowledged_ = offset;
    without_progress_ = 0;
  }
  // A chunk refused with 416, after which the session holds `held` bytes.
  Status Refused(int64_t held) {
    last_refusal_ =
        base::Sprintf("then answered 416 and reported holding %lld", static_cast<long long>(held));
    if (held > acknowledged_) {
      Acknowledged(held);
      return Status::OK();
    }
    if (++without_progress_ < kMaxAttemptsWithoutProgress) return Status::OK();
    return Stopped(base::Sprintf("after %d attempts without progress", kMaxAttemptsWithoutProgress));
  }

 private:
  Status Stopped(const std::string& when) const {
    std::string what =
        base::Sprintf("the registry acknowledged %lld bytes", static_cast<long long>(acknowledged_));
    if (!last_refusal_.empty()) what += ", " + last_refusal_;
    return Status::Error(
        base::ErrorKind::kRegistry,
        base::Sprintf("chunked upload of %s (%lld bytes) stopped %s: %s", desc_.digest.c_str(),
                      static_cast<long long>(desc_.size), when.c_str(), what.c_str()));
  }

  const Descriptor& desc_;
  int64_t acknowledged_ = 0;
  int without_progress_ = 0;
  int64_t sent_ = 0;
  std::string last_refusal_;
};

}  // namespace

Result<std::string> UploadLocation(const HttpResponse& resp) {
  std::optional<std::string> location = resp.Header("location");
  if (!location || location->empty()) return Malformed(resp, "missing Location header");
  Result<std::string> upload = ResolveURL(resp.url, *location);
  if (!upload.ok()) return upload.status().Wrap(ExchangeText(resp) + ": invalid Location header");
  return upload;
}

Status ChunkedUpload(AuthClient& auth, const Context& ctx, const std::string& uploads_url,
                     const Descriptor& desc, BlobSource& source) {
  HttpRequest start;
  start.method = "POST";
  start.url = uploads_url;
  auto started = auth.Do(ctx, start);
  if (!started.ok()) return started.status();
  if (started->status != 202) return ErrorAnswer(*started);
  auto location = UploadLocation(*started);
  if (!location.ok()) return location.status();
  const int64_t minimum = MinimumChunk(*started);
  int64_t chunk = std::max(minimum, kDefaultChunkBytes);

  Seeker seeker(source);
  if (!source.Rewind()) return Status::IOError("cannot read the blob again from its start");
  int64_t offset = 0;
  UploadProgress progress(desc);
  while (offset < desc.size) {
    const int64_t length = std::min(chunk, desc.size - offset);
    VEX_RETURN_IF_ERROR(progress.Send(length));
    ChunkSource body(seeker, offset, length);
    HttpRequest patch;
    patch.method = "PATCH";
    patch.url = *location;
    SetHeader(patch.headers, "Content-Type", "application/octet-stream");
    SetHeader(patch.headers, "Content-Range",
              std::to_string(offset) + "-" + std::to_string(offset + length - 1));
    patch.body = &body;
    patch.body_size = length;
    auto resp = auth.Do(ctx, patch);
    if (!resp.ok()) return resp.status();
    if (resp->status == 202) {
      location = UploadLocation(*resp);
      if (!location.ok()) return location.status();
      offset += length;
      progress.Acknowledged(offset);
      continue;
    }
    // A limit on the size of a request below the chunk's (nginx's
    // client_max_body_size is 1 MiB unless set): the proxy never passed the
    // chunk on, so the same bytes go again in a shorter one.
    if (resp->status == 413 && HalvedChunk(length, minimum) > 0) {
      chunk = HalvedChunk(length, minimum);
      continue;
    }
    if (resp->status != 416) return ErrorAnswer(*resp);
    auto session = SessionStatus(auth, ctx, *location);
    if (!session.ok()) return session.status();
    auto held = HeldBytes(*session, desc.size);
    if (!held.ok()) return held.status();
    if (session->Header("location")) {
      location = UploadLocation(*session);
      if (!location.ok()) return location.status();
    }
    // Going on from what the session holds is a resume only when that is
    // more than the registry had acknowledged already.
    VEX_RETURN_IF_ERROR(progress.Refused(*held));
    offset = *held;
  }

  HttpRequest put;
  put.method = "PUT";
  put.url = AppendQuery(*location, "digest", desc.digest);
  SetHeader(put.headers, "Content-Type", "application/octet-stream");
  auto done = auth.Do(ctx, put);
  if (!done.ok()) return done.status();
  if (done->status != 201) return ErrorAnswer(*done);
  return Status::OK();
}

}  // namespace vex::registry
