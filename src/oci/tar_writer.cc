#include "oci/tar_writer.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/strings.h"
#include "oci/tar_format.h"

namespace vex::oci {

namespace {

using tar::Field;
using tar::kBlockSize;

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; });
}

std::string ToASCII(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != 0 && static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  }
  return out;
}

bool FitsOctal(int64_t x, size_t width) {
  size_t bits = (width - 1) * 3;
  return x >= 0 && (width >= 22 || x < (int64_t{1} << bits));
}

void PutOctal(char* block, Field f, int64_t x) {
  char* field = block + f.offset;
  const size_t width = f.length;
  if (!FitsOctal(x, width)) x = 0;  // the PAX record carries the value
  std::string digits = base::Sprintf("%llo", static_cast<unsigned long long>(x));
  if (digits.size() < width - 1) digits.insert(0, width - 1 - digits.size(), '0');
  std::memcpy(field, digits.data(), std::min(digits.size(), width - 1));
  field[width - 1] = '\0';
}

void PutString(char* block, Field f, std::string_view s) {
  std::memcpy(block + f.offset, s.data(), std::min(s.size(), f.length));
  if (s.size() < f.length) block[f.offset + s.size()] = '\0';
}

// Splits a long ASCII path into the ustar prefix and name fields.
bool SplitUSTARPath(const std::string& name, std::string* prefix, std::string* suffix) {
  size_t length = name.size();
  if (length <= 100 || !IsASCII(name)) return false;
  if (length > 156) {
    length = 156;
  } else if (name[length - 1] == '/') {
    --length;
  }
  size_t i = name.rfind('/', length - 1);
  if (i == std::string::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  if (nlen > 100 || nlen == 0 || i > 155) return false;
  *prefix = name.substr(0, i);
  *suffix = name.substr(i + 1);
  return true;
}

// "<length> <key>=<value>\n", the length counting itself.
std::string PAXRecord(const std::string& key, const std::string& value) {
  size_t size = key.size() + value.size() + 3;
  size += std::to_string(size).size();
  std::string record = std::to_string(size) + " " + key + "=" + value + "\n";
  if (record.size() != size) record = std::to_string(record.size()) + " " + key + "=" + value + "\n";
  return record;
}

// "dir/PaxHeaders.0/file" for "dir/file".
std::string PAXHeaderName(const std::string& name) {
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string joined = dir + "PaxHeaders.0" + (file.empty() ? "" : "/" + file);
  joined = ToASCII(joined);
  if (joined.size() > 100) joined.resize(100);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  return joined;
}

void Finish(char* block) {
  std::memcpy(block + tar::kMagic.offset, "ustar\0", tar::kMagic.length);
  std::memcpy(block + tar::kVersion.offset, "00", tar::kVersion.length);
  std::string chk =
      base::Sprintf("%06llo", static_cast<unsigned long long>(tar::HeaderChecksums(block).unsigned_sum));
  char* field = block + tar::kChecksum.offset;
  std::memcpy(field, chk.data(), 6);
  field[6] = '\0';
  field[7] = ' ';
}

// The fixed part shared by the ustar and the PAX main header.
void FillHeader(char* block, const TarHeader& h, const std::string& name, bool ascii_only) {
  auto str = [&](std::string_view s) { return ascii_only ? ToASCII(s) : std::string(s); };
  PutString(block, tar::kName, str(name));
  PutOctal(block, tar::kMode, h.mode);
  PutOctal(block, tar::kUid, h.uid);
  PutOctal(block, tar::kGid, h.gid);
  PutOctal(block, tar::kSize, h.size);
  PutOctal(block, tar::kMtime, h.mtime);
  block[tar::kTypeflag.offset] = h.type;
  PutString(block, tar::kLinkname, str(h.linkname));
  PutString(block, tar::kUname, str(h.uname));
  PutString(block, tar::kGname, str(h.gname));
  PutOctal(block, tar::kDevMajor, h.devmajor);
  PutOctal(block, tar::kDevMinor, h.devminor);
}

}  // namespace

base::Status TarWriter::WriteHeader(const TarHeader& h) {
  std::map<std::string, std::string> pax;
  bool ustar = true;
  std::string prefix, name = h.name;
  if (!IsASCII(h.name) || h.name.size() > tar::kName.length) {
    pax["path"] = h.name;
    if (!SplitUSTARPath(h.name, &prefix, &name)) ustar = false;
  }
  auto text = [&](const std::string& value, size_t width, const char* key) {
    if (!IsASCII(value) || value.size() > width) {
      pax[key] = value;
      ustar = false;
    }
  };
  text(h.linkname, tar::kLinkname.length, "linkpath");
  text(h.uname, tar::kUname.length, "uname");
  text(h.gname, tar::kGname.length, "gname");
  auto number = [&](int64_t value, size_t width, const char* key) {
    if (!FitsOctal(value, width)) {
      pax[key] = std::to_string(value);
      ustar = false;
    }
  };
  number(h.uid, tar::kUid.length, "uid");
  number(h.gid, tar::kGid.length, "gid");
  number(h.size, tar::kSize.length, "size");
  number(h.mtime, tar::kMtime.length, "mtime");

  char block[kBlockSize] = {};
  if (ustar) {
    FillHeader(block, h, name, false);
    PutString(block, tar::kPrefix, prefix);
  } else {
    std::string records;
    for (const auto& [key, value] : pax) records += PAXRecord(key, value);
    char xblock[kBlockSize] = {};
    PutString(xblock, tar::kName, PAXHeaderName(h.name));
    PutOctal(xblock, tar::kMode, 0);
    PutOctal(xblock, tar::kUid, 0);
    PutOctal(xblock, tar::kGid, 0);
    PutOctal(xblock, tar::kSize, static_cast<int64_t>(records.size()));
    PutOctal(xblock, tar::kMtime, 0);
    xblock[tar::kTypeflag.offset] = 'x';
    Finish(xblock);
    VEX_RETURN_IF_ERROR(sink_(std::string_view(xblock, kBlockSize)));
    VEX_RETURN_IF_ERROR(sink_(records));
    VEX_RETURN_IF_ERROR(Pad(static_cast<int64_t>(records.size())));
    FillHeader(block, h, h.name, true);
  }
  Finish(block);
  return sink_(std::string_view(block, kBlockSize));
}

base::Status TarWriter::Pad(int64_t size) {
  size_t rest = static_cast<size_t>(size % kBlockSize);
  if (rest == 0) return base::Status::OK();
  static const char zeros[kBlockSize] = {};
  return sink_(std::string_view(zeros, kBlockSize - rest));
}

base::Status TarWriter::Close() {
  static const char zeros[2 * kBlockSize] = {};
  return sink_(std::string_view(zeros, sizeof zeros));
}

}  // namespace vex::oci
