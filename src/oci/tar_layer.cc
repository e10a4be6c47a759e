#include "oci/tar_layer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "oci/tar_format.h"

namespace vex::oci {

namespace {

using tar::Field;
using tar::kBlockSize;
constexpr size_t kReadChunk = 256 * 1024;

// ---------------------------------------------------------------------------
// gzip output: libarchive's "raw" format carries our own tar bytes through
// its gzip filter, which writes no file name and, with !timestamp, no time.

class GzipOutput {
 public:
  GzipOutput(const GzipOutput&) = delete;
  GzipOutput& operator=(const GzipOutput&) = delete;
  ~GzipOutput() {
    if (a_ != nullptr) archive_write_free(a_);
  }

  static base::Result<std::unique_ptr<GzipOutput>> Open(int fd) {
    std::unique_ptr<GzipOutput> out(new GzipOutput(fd));
    VEX_RETURN_IF_ERROR(out->Start());
    return out;
  }

  base::Status Write(const char* data, size_t n) {
    while (n > 0) {
      la_ssize_t w = archive_write_data(a_, data, n);
      if (w < 0) return Error("failed to compress layer");
      if (w == 0) return base::Status::IOError("failed to compress layer: no progress");
      data += w;
      n -= static_cast<size_t>(w);
    }
    return base::Status::OK();
  }

  // Ends the gzip stream and flushes it to the file.
  base::Result<LayerDigest> Close() {
    if (archive_write_close(a_) != ARCHIVE_OK) return Error("failed to close gzip writer");
    LayerDigest d;
    d.digest = "sha256:" + hash_.HexDigest();
    d.size = size_;
    return d;
  }

 private:
  explicit GzipOutput(int fd) : fd_(fd), a_(archive_write_new()) {}

  base::Status Start() {
    if (a_ == nullptr) return base::Status::Internal("failed to allocate gzip writer");
    if (archive_write_set_format_raw(a_) != ARCHIVE_OK || archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
        archive_write_set_filter_option(a_, "gzip", "compression-level", "6") != ARCHIVE_OK ||
        archive_write_set_filter_option(a_, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, 64 * 1024) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK) {
      return Error("failed to set up gzip writer");
    }
    if (archive_write_open2(a_, this, nullptr, &GzipOutput::OnWrite, nullptr, nullptr) != ARCHIVE_OK) {
      return Error("failed to open gzip writer");
    }
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_pathname(entry.get(), "layer.tar");
    if (archive_write_header(a_, entry.get()) != ARCHIVE_OK) return Error("failed to open gzip writer");
    return base::Status::OK();
  }

  static la_ssize_t OnWrite(struct archive* a, void* ctx, const void* buf, size_t n) {
    auto* self = static_cast<GzipOutput*>(ctx);
    base::Status st = base::WriteAll(self->fd_, std::string_view(static_cast<const char*>(buf), n));
    if (!st.ok()) {
      self->write_error_ = st;
      archive_set_error(a, EIO, "%s", st.message().c_str());
      return -1;
    }
    self->hash_.Update(buf, n);
    self->size_ += static_cast<int64_t>(n);
    return static_cast<la_ssize_t>(n);
  }

  // The file's own error when there was one, else libarchive's text.
  base::Status Error(const std::string& phrase) const {
    if (!write_error_.ok()) return write_error_.Wrap(phrase);
    const char* text = archive_error_string(a_);
    return base::Status::IOError(phrase + ": " + (text ? text : "unknown error"));
  }

  int fd_;
  struct archive* a_;
  base::Sha256 hash_;
  int64_t size_ = 0;
  base::Status write_error_;
};

// ---------------------------------------------------------------------------
// tar headers: ustar when every field fits, else a PAX extended header
// ahead of the entry (long or non-ASCII names, large ids, sizes or times).

struct TarHeader {
  std::string name;
  char type = '0';
  int64_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string linkname;
  std::string uname;
  std::string gname;
};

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
  PutOctal(block, tar::kDevMajor, 0);
  PutOctal(block, tar::kDevMinor, 0);
}

class TarWriter {
 public:
  explicit TarWriter(GzipOutput& out) : out_(out) {}

  base::Status WriteHeader(const TarHeader& h) {
    std::map<std::string, std::string> pax;
    bool ustar = true;
    std::string prefix, name = h.name;
    if (!IsASCII(h.name) || h.name.size() > tar::kName.length) {
      pax["path"] = h.name;
      if (SplitUSTARPath(h.name, &prefix, &name)) {
        // fits ustar through the prefix field
      } else {
        ustar = false;
      }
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
      VEX_RETURN_IF_ERROR(out_.Write(xblock, kBlockSize));
      VEX_RETURN_IF_ERROR(WriteData(records.data(), records.size()));
      VEX_RETURN_IF_ERROR(Pad(records.size()));
      FillHeader(block, h, h.name, true);
    }
    Finish(block);
    return out_.Write(block, kBlockSize);
  }

  base::Status WriteData(const char* data, size_t n) { return out_.Write(data, n); }

  // Zero bytes up to the next block boundary after `size` bytes of data.
  base::Status Pad(int64_t size) {
    size_t rest = static_cast<size_t>(size % kBlockSize);
    if (rest == 0) return base::Status::OK();
    static const char zeros[kBlockSize] = {};
    return out_.Write(zeros, kBlockSize - rest);
  }

  // The end-of-archive marker: two zero blocks.
  base::Status Close() {
    static const char zeros[2 * kBlockSize] = {};
    return out_.Write(zeros, sizeof zeros);
  }

 private:
  GzipOutput& out_;
};

// ---------------------------------------------------------------------------
// The directory walk.

class LayerBuilder {
 public:
  LayerBuilder(TarWriter& tar, const std::function<void(const std::string&)>& on_skip)
      : tar_(tar), on_skip_(on_skip), buf_(kReadChunk) {}

  // Entries of dir, relative names prefixed by rel ("" for the root).
  base::Status WalkDir(const std::string& dir, const std::string& rel) {
    auto names = ReadDirNames(dir);
    if (!names.ok()) return names.status();
    for (const std::string& name : *names) {
      std::string path = dir + "/" + name;
      std::string entry_name = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return base::ErrnoStatus("lstat", path, errno);
      if (S_ISDIR(st.st_mode)) {
        if (name == ".git") continue;
        VEX_RETURN_IF_ERROR(tar_.WriteHeader(MakeHeader(entry_name, '5', st, 0, "")));
        VEX_RETURN_IF_ERROR(WalkDir(path, entry_name));
      } else if (S_ISREG(st.st_mode)) {
        VEX_RETURN_IF_ERROR(WriteFile(path, entry_name));
      } else if (S_ISLNK(st.st_mode)) {
        auto target = ReadLink(path, st);
        if (!target.ok()) return target.status();
        VEX_RETURN_IF_ERROR(tar_.WriteHeader(MakeHeader(entry_name, '2', st, 0, *target)));
      } else if (on_skip_) {
        on_skip_(entry_name);
      }
    }
    return base::Status::OK();
  }

 private:
  static base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
    struct DirCloser {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return base::ErrnoStatus("open", dir, errno);
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return base::ErrnoStatus("readdirent", dir, errno);
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());  // char_traits<char> compares bytes unsigned
    return names;
  }

  static base::Result<std::string> ReadLink(const std::string& path, const struct stat& st) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return base::ErrnoStatus("readlink", path, errno);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }

  // The file is opened without following a link and described by fstat of
  // the open descriptor, so header and content come from the same file.
  base::Status WriteFile(const std::string& path, const std::string& entry_name) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return base::ErrnoStatus("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::ErrnoStatus("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return base::Status::IOError(path + ": changed while packing");
    VEX_RETURN_IF_ERROR(tar_.WriteHeader(MakeHeader(entry_name, '0', st, st.st_size, "")));
    int64_t left = st.st_size;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf_.size())));
      ssize_t n = ::read(fd.get(), buf_.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoStatus("read", path, errno);
      }
      if (n == 0) return base::Status::IOError(path + ": file shrank while packing");
      VEX_RETURN_IF_ERROR(tar_.WriteData(buf_.data(), static_cast<size_t>(n)));
      left -= n;
    }
    VEX_RETURN_IF_ERROR(tar_.Pad(st.st_size));
    base::Status closed = fd.Close();
    if (!closed.ok()) return base::Status::IOError(path + ": " + closed.message());
    return base::Status::OK();
  }

  TarHeader MakeHeader(const std::string& name, char type, const struct stat& st, int64_t size,
                       const std::string& linkname) {
    TarHeader h;
    h.name = name;
    h.type = type;
    h.mode = static_cast<int64_t>(st.st_mode & 07777);
    h.uid = static_cast<int64_t>(st.st_uid);
    h.gid = static_cast<int64_t>(st.st_gid);
    h.size = size;
    h.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
    h.linkname = linkname;
    h.uname = UserName(st.st_uid);
    h.gname = GroupName(st.st_gid);
    return h;
  }

  const std::string& UserName(uid_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::string name;
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) name = pw.pw_name;
    return users_.emplace(uid, std::move(name)).first->second;
  }

  const std::string& GroupName(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::string name;
    struct group gr {};
    struct group* result = nullptr;
    std::vector<char> buf(16384);
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &result) == 0 && result != nullptr) name = gr.gr_name;
    return groups_.emplace(gid, std::move(name)).first->second;
  }

  TarWriter& tar_;
  const std::function<void(const std::string&)>& on_skip_;
  std::vector<char> buf_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

}  // namespace

base::Result<LayerDigest> WriteSkillLayer(const std::string& source_dir, int fd,
                                          const std::function<void(const std::string&)>& on_skip) {
  struct stat st {};
  if (::stat(source_dir.c_str(), &st) != 0) return base::ErrnoStatus("stat", source_dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::Status::Invalid(source_dir + ": not a directory");
  auto out = GzipOutput::Open(fd);
  if (!out.ok()) return out.status();
  TarWriter tar(**out);
  LayerBuilder builder(tar, on_skip);
  std::string root = source_dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  VEX_RETURN_IF_ERROR(builder.WalkDir(root, ""));
  VEX_RETURN_IF_ERROR(tar.Close());
  return (*out)->Close();
}

}  // namespace vex::oci
