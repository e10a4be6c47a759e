#include "oci/tar_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

#include "oci/tar_format.h"

namespace vex::oci {
namespace {

using base::Result;
using base::Status;

using tar::Field;
using tar::kBlockSize;
constexpr size_t kMaxSpecialFile = 1 << 20;  // PAX records and GNU long names

Status invalidHeader() { return Status::Invalid("archive/tar: invalid tar header"); }
Status unexpectedEOF() { return Status::IOError("unexpected EOF"); }

// Fields of the STAR variant of ustar.
constexpr Field kStarPrefix{345, 131}, kStarTrailer{508, 4};
constexpr size_t kGnuIsExtended = 482;     // a sparse header's map continues in further blocks
constexpr size_t kGnuExtIsExtended = 504;  // the same flag in each of those blocks

std::string_view field(const char* block, Field f) { return {block + f.offset, f.length}; }

// The text up to the first NUL.
std::string cString(std::string_view b) { return std::string(b.substr(0, b.find('\0'))); }

// Octal, padded with spaces or NULs on either side, or base-256 when the
// first byte's high bit is set. Sets *ok to false on junk or overflow.
int64_t parseNumeric(std::string_view b, bool* ok) {
  if (!b.empty() && (static_cast<unsigned char>(b[0]) & 0x80) != 0) {
    const unsigned char inv = (static_cast<unsigned char>(b[0]) & 0x40) != 0 ? 0xff : 0x00;
    uint64_t x = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(b[i]) ^ inv;
      if (i == 0) c &= 0x7f;
      if ((x >> 56) > 0) {
        *ok = false;
        return 0;
      }
      x = x << 8 | c;
    }
    if ((x >> 63) > 0) {
      *ok = false;
      return 0;
    }
    return inv == 0xff ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  }
  size_t first = b.find_first_not_of(std::string_view(" \0", 2));
  if (first == std::string_view::npos) return 0;
  size_t last = b.find_last_not_of(std::string_view(" \0", 2));
  std::string_view digits = b.substr(first, last - first + 1);
  digits = digits.substr(0, digits.find('\0'));
  uint64_t x = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x, 8);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    *ok = false;
    return 0;
  }
  return static_cast<int64_t>(x);
}

// A decimal as Go's strconv.ParseInt reads it: an optional sign, then digits.
bool parseDecimal(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

bool checksumMatches(const char* block) {
  bool ok = true;
  const int64_t stored = parseNumeric(field(block, tar::kChecksum), &ok);
  if (!ok) return false;
  const tar::Checksums sums = tar::HeaderChecksums(block);
  return stored == sums.unsigned_sum || stored == sums.signed_sum;
}

enum class Format { kV7, kUstar, kStar, kGnu };

Format formatOf(const char* block) {
  const std::string_view magic = field(block, tar::kMagic);
  if (magic == std::string_view("ustar\0", 6)) {
    return field(block, kStarTrailer) == std::string_view("tar\0", 4) ? Format::kStar : Format::kUstar;
  }
  if (magic == "ustar " && field(block, tar::kVersion) == std::string_view(" \0", 2)) return Format::kGnu;
  return Format::kV7;
}

// Bytes from the end of n bytes of content to the next block boundary.
int64_t paddingFor(int64_t n) {
  constexpr int64_t kBlock = kBlockSize;
  return (kBlock - n % kBlock) % kBlock;
}

// Types whose size field says nothing about content that follows.
bool headerOnly(char type) { return type >= '1' && type <= '6'; }

// One "<length> <key>=<value>\n" record after another.
Result<std::map<std::string, std::string>> parsePax(std::string_view s) {
  std::map<std::string, std::string> records;
  while (!s.empty()) {
    size_t space = s.find(' ');
    if (space == std::string_view::npos) return invalidHeader();
    int64_t n = 0;
    if (!parseDecimal(s.substr(0, space), &n) || n < 5 || n > static_cast<int64_t>(s.size())) {
      return invalidHeader();
    }
    if (n <= static_cast<int64_t>(space + 1) || s[static_cast<size_t>(n) - 1] != '\n') return invalidHeader();
    std::string_view record = s.substr(space + 1, static_cast<size_t>(n) - space - 2);
    s.remove_prefix(static_cast<size_t>(n));
    size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return invalidHeader();
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    const bool text_key = key == "path" || key == "linkpath" || key == "uname" || key == "gname";
    if (key.find('\0') != std::string_view::npos ||
        (text_key && value.find('\0') != std::string_view::npos)) {
      return invalidHeader();
    }
    records[std::string(key)] = std::string(value);
  }
  return records;
}

// Applies the records that change what the entry is; numeric ones must parse.
Status mergePax(const std::map<std::string, std::string>& records, TarEntry* entry) {
  for (const auto& [key, value] : records) {
    if (value.empty()) continue;  // keeps the header's own value
    int64_t n = 0;
    if (key == "path") {
      entry->name = value;
    } else if (key == "linkpath") {
      entry->linkname = value;
    } else if (key == "size" || key == "uid" || key == "gid") {
      if (!parseDecimal(value, &n)) return invalidHeader();
      if (key == "size") entry->size = n;
    }
  }
  return Status::OK();
}

}  // namespace

Result<TarReader::Fill> TarReader::readBlock(char* block) {
  size_t got = 0;
  while (got < kBlockSize) {
    Result<size_t> n = source_(block + got, kBlockSize - got);
    if (!n.ok()) return n.status();
    if (*n == 0) {
      if (got == 0) return Fill::kEmpty;
      return unexpectedEOF();
    }
    got += *n;
  }
  return Fill::kFull;
}

Status TarReader::skip(int64_t n) {
  std::array<char, 64 * 1024> buf;
  while (n > 0) {
    Result<size_t> got = source_(buf.data(), static_cast<size_t>(std::min<int64_t>(n, buf.size())));
    if (!got.ok()) return got.status();
    if (*got == 0) return unexpectedEOF();
    n -= static_cast<int64_t>(*got);
  }
  return Status::OK();
}

Result<size_t> TarReader::Read(char* buf, size_t n) {
  if (remaining_ == 0 || n == 0) return size_t{0};
  Result<size_t> got =
      source_(buf, static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n))));
  if (!got.ok()) return got.status();
  if (*got == 0) return unexpectedEOF();
  remaining_ -= static_cast<int64_t>(*got);
  return *got;
}

// The whole content of a meta record (PAX or GNU long name), bounded.
Result<std::string> TarReader::readSpecial() {
  if (remaining_ > static_cast<int64_t>(kMaxSpecialFile)) {
    return Status::Invalid("archive/tar: header field too long");
  }
  std::string out(static_cast<size_t>(remaining_), '\0');
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> n = Read(out.data() + got, out.size() - got);
    if (!n.ok()) return n.status();
    got += *n;
  }
  return out;
}

// Reads one header block into entry (raw values, before meta records apply)
// and positions the reader at its content. false at the end of the archive.
Result<bool> TarReader::readHeader(TarEntry* entry) {
  char block[kBlockSize];
  Result<Fill> fill = readBlock(block);
  if (!fill.ok()) return fill.status();
  if (*fill == Fill::kEmpty) return false;
  static const char kZero[kBlockSize] = {};
  if (std::memcmp(block, kZero, kBlockSize) == 0) {
    fill = readBlock(block);
    if (!fill.ok()) return fill.status();
    if (*fill == Fill::kEmpty || std::memcmp(block, kZero, kBlockSize) == 0) return false;
    return invalidHeader();
  }
  if (!checksumMatches(block)) return invalidHeader();

  const Format format = formatOf(block);
  bool ok = true;
  entry->mode = parseNumeric(field(block, tar::kMode), &ok);
  for (Field f : {tar::kUid, tar::kGid, tar::kMtime}) parseNumeric(field(block, f), &ok);
  entry->size = parseNumeric(field(block, tar::kSize), &ok);
  entry->name = cString(field(block, tar::kName));
  entry->linkname = cString(field(block, tar::kLinkname));
  entry->type = block[tar::kTypeflag.offset];
  if (format != Format::kV7) {
    parseNumeric(field(block, tar::kDevMajor), &ok);
    parseNumeric(field(block, tar::kDevMinor), &ok);
    std::string prefix;
    if (format == Format::kUstar) prefix = cString(field(block, tar::kPrefix));
    if (format == Format::kStar) prefix = cString(field(block, kStarPrefix));
    if (!prefix.empty()) entry->name = prefix + "/" + entry->name;
  }
  if (!ok || entry->size < 0) return invalidHeader();

  // A GNU sparse file's map may go on in extension blocks before its content.
  bool extended = format == Format::kGnu && entry->type == 'S' && block[kGnuIsExtended] != 0;
  while (extended) {
    fill = readBlock(block);
    if (!fill.ok()) return fill.status();
    if (*fill == Fill::kEmpty) return unexpectedEOF();
    extended = block[kGnuExtIsExtended] != 0;
  }
  remaining_ = headerOnly(entry->type) ? 0 : entry->size;
  padding_ = paddingFor(remaining_);
  return true;
}

Result<bool> TarReader::Next(TarEntry* entry) {
  std::map<std::string, std::string> pax;
  std::string long_name, long_link;
  for (;;) {
    VEX_RETURN_IF_ERROR(skip(remaining_));
    remaining_ = 0;
    // Like Go's reader, an archive that stops where the padding should be
    // simply ends there.
    char pad[kBlockSize];
    for (int64_t got = 0; got < padding_;) {
      Result<size_t> n = source_(pad, static_cast<size_t>(padding_ - got));
      if (!n.ok()) return n.status();
      if (*n == 0) return false;
      got += static_cast<int64_t>(*n);
    }
    padding_ = 0;

    TarEntry header;
    Result<bool> more = readHeader(&header);
    if (!more.ok() || !*more) return more;
    switch (header.type) {
      case 'x':
      case 'g': {
        Result<std::string> text = readSpecial();
        if (!text.ok()) return text.status();
        auto records = parsePax(*text);
        if (!records.ok()) return records.status();
        // Global records are consumed without effect on the entries.
        if (header.type == 'x') pax = std::move(*records);
        continue;
      }
      case 'L':
      case 'K': {
        Result<std::string> text = readSpecial();
        if (!text.ok()) return text.status();
        (header.type == 'L' ? long_name : long_link) = cString(*text);
        continue;
      }
      default: break;
    }
    VEX_RETURN_IF_ERROR(mergePax(pax, &header));
    if (!long_name.empty()) header.name = long_name;
    if (!long_link.empty()) header.linkname = long_link;
    if (header.type == '\0') header.type = header.name.ends_with("/") ? '5' : '0';
    if (header.size < 0) return invalidHeader();
    remaining_ = headerOnly(header.type) ? 0 : header.size;
    padding_ = paddingFor(remaining_);
    header.size = remaining_;
    *entry = std::move(header);
    return true;
  }
}

}  // namespace vex::oci
