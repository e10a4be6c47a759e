#include "oci/gzip_reader.h"

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/strings.h"

namespace vex::oci {

namespace {

using base::Result;
using base::Status;

constexpr size_t kInputBuffer = 256 * 1024;

// Header flag bits (RFC 1952, 2.3.1).
constexpr int kFlagHeaderCRC = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr int kReservedFlags = 0xe0;

Status invalidHeader() { return Status::Invalid("gzip: invalid header"); }
Status invalidChecksum() { return Status::Invalid("gzip: invalid checksum"); }
Status unexpectedEOF() { return Status::IOError("unexpected EOF"); }

}  // namespace

struct GzipReader::Impl {
  enum class State { kMember, kBetween, kEnd };

  Source source;
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kInputBuffer);
  size_t pos = 0, end = 0;  // unread input is in[pos, end)
  bool input_done = false;
  int64_t consumed = 0;  // compressed bytes taken from the input
  z_stream zs{};
  bool inflating = false;
  State state = State::kBetween;
  uLong crc = 0;
  uint64_t size = 0;  // bytes this member decompressed to

  ~Impl() {
    if (inflating) inflateEnd(&zs);
  }

  // Makes at least one input byte available; false at the end of input.
  Result<bool> Fill() {
    if (pos < end) return true;
    if (input_done) return false;
    pos = end = 0;
    Result<size_t> n = source(in.get(), kInputBuffer);
    if (!n.ok()) return n.status();
    if (*n == 0) {
      input_done = true;
      return false;
    }
    end = *n;
    return true;
  }

  Result<unsigned char> Byte() {
    Result<bool> more = Fill();
    if (!more.ok()) return more.status();
    if (!*more) return unexpectedEOF();
    ++consumed;
    return static_cast<unsigned char>(in[pos++]);
  }

  Status Skip(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Result<unsigned char> b = Byte();
      if (!b.ok()) return b.status();
    }
    return Status::OK();
  }

  Status SkipText() {
    for (;;) {
      Result<unsigned char> b = Byte();
      if (!b.ok()) return b.status();
      if (*b == 0) return Status::OK();
    }
  }

  Result<uint32_t> LE(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      Result<unsigned char> b = Byte();
      if (!b.ok()) return b.status();
      v |= static_cast<uint32_t>(*b) << (8 * i);
    }
    return v;
  }

  // A member's header: magic, deflate, no reserved flags; the optional
  // fields (extra, name, comment, header CRC) are passed over.
  Status ReadHeader() {
    unsigned char fixed[10];
    for (unsigned char& c : fixed) {
      Result<unsigned char> b = Byte();
      if (!b.ok()) return b.status();
      c = *b;
    }
    if (fixed[0] != 0x1f || fixed[1] != 0x8b || fixed[2] != 8 || (fixed[3] & kReservedFlags) != 0) {
      return invalidHeader();
    }
    const int flags = fixed[3];
    if ((flags & kFlagExtra) != 0) {
      Result<uint32_t> len = LE(2);
      if (!len.ok()) return len.status();
      VEX_RETURN_IF_ERROR(Skip(*len));
    }
    if ((flags & kFlagName) != 0) VEX_RETURN_IF_ERROR(SkipText());
    if ((flags & kFlagComment) != 0) VEX_RETURN_IF_ERROR(SkipText());
    if ((flags & kFlagHeaderCRC) != 0) VEX_RETURN_IF_ERROR(Skip(2));
    return StartMember();
  }

  Status StartMember() {
    int rc = inflating ? inflateReset(&zs) : inflateInit2(&zs, -15);
    if (rc != Z_OK) return Status::Internal("gzip: failed to start inflate");
    inflating = true;
    crc = crc32(0, Z_NULL, 0);
    size = 0;
    state = State::kMember;
    return Status::OK();
  }

  Status CheckTrailer() {
    Result<uint32_t> want_crc = LE(4);
    if (!want_crc.ok()) return want_crc.status();
    Result<uint32_t> want_size = LE(4);
    if (!want_size.ok()) return want_size.status();
    if (*want_crc != static_cast<uint32_t>(crc) || *want_size != static_cast<uint32_t>(size & 0xffffffffu)) {
      return invalidChecksum();
    }
    state = State::kBetween;
    return Status::OK();
  }

  // After a member: another one, or the end (anything but a member's magic
  // after the last one is ignored).
  Status NextMember() {
    Result<bool> more = Fill();
    if (!more.ok()) return more.status();
    if (!*more) {
      state = State::kEnd;
      return Status::OK();
    }
    if (static_cast<unsigned char>(in[pos]) != 0x1f) {
      state = State::kEnd;
      return Status::OK();
    }
    if (pos + 1 >= end) {
      // The second magic byte may be in the next read.
      char first = in[pos];
      in[0] = first;
      Result<size_t> n = source(in.get() + 1, kInputBuffer - 1);
      if (!n.ok()) return n.status();
      pos = 0;
      end = 1 + *n;
      if (*n == 0) input_done = true;
      if (end < 2) {
        state = State::kEnd;
        return Status::OK();
      }
    }
    if (static_cast<unsigned char>(in[pos + 1]) != 0x8b) {
      state = State::kEnd;
      return Status::OK();
    }
    return ReadHeader();
  }

  Result<size_t> Read(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    for (;;) {
      if (state == State::kEnd) return size_t{0};
      if (state == State::kBetween) {
        VEX_RETURN_IF_ERROR(NextMember());
        continue;
      }
      Result<bool> more = Fill();
      if (!more.ok()) return more.status();
      if (!*more) return unexpectedEOF();
      zs.next_in = reinterpret_cast<Bytef*>(in.get() + pos);
      zs.avail_in = static_cast<uInt>(end - pos);
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = static_cast<uInt>(n);
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t used = (end - pos) - zs.avail_in;
      pos += used;
      consumed += static_cast<int64_t>(used);
      size_t produced = n - zs.avail_out;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(produced));
      size += produced;
      if (rc == Z_STREAM_END) {
        VEX_RETURN_IF_ERROR(CheckTrailer());
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        return Status::Invalid(
            base::Sprintf("flate: corrupt input before offset %lld", static_cast<long long>(consumed)));
      } else if (rc == Z_MEM_ERROR) {
        return Status::Internal("gzip: out of memory");
      } else if (used == 0 && produced == 0) {
        return Status::Internal("gzip: inflate made no progress");
      }
      if (produced > 0) return produced;
    }
  }
};

GzipReader::GzipReader(Source source) : impl_(std::make_unique<Impl>()) { impl_->source = std::move(source); }

GzipReader::~GzipReader() = default;

Status GzipReader::Open() { return impl_->ReadHeader(); }

Result<size_t> GzipReader::Read(char* buf, size_t n) { return impl_->Read(buf, n); }

}  // namespace vex::oci
