// Layer extraction: finding the downloaded layer file and unpacking it with
// strict path rules.
//
// Every file and directory is created relative to an open descriptor of the
// output directory, one path element at a time with O_NOFOLLOW, so a symbolic
// link already present below the output directory (say, in an earlier
// installation that is extracted over) is never followed.

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "oci/tar_reader.h"
#include "oci/unpacker.h"
#include "skill/path.h"

namespace vex::oci {
namespace {

using base::Status;
using base::UniqueFd;

std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// ---- Finding the layer file ----

base::Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::ErrnoStatus("open", dir, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> owner(d, ::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return base::ErrnoStatus("readdirent", dir, errno);
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first search for the layer file. Within a directory the first tar or
// gzip file ends that directory's scan; one directly in the top directory
// ends the whole search (*stop). Later finds replace earlier ones. Only
// regular files are candidates: a symbolic link is never opened.
Status findLayer(const std::string& dir, bool top, std::string* candidate, bool* stop) {
  auto names = sortedNames(dir);
  if (!names.ok()) return names.status();
  for (const std::string& name : *names) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // vanished since the listing
      return base::ErrnoStatus("lstat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      VEX_RETURN_IF_ERROR(findLayer(path, false, candidate, stop));
      continue;
    }
    if (S_ISREG(st.st_mode) && isTarOrGzip(path)) {
      *candidate = path;
      if (top) *stop = true;
      break;
    }
  }
  return Status::OK();
}

// ---- Creating what the archive holds ----

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// A compressed stream that stops early reads, as in Go, "unexpected EOF".
std::string gzipError(archive* a) {
  std::string text = archiveError(a);
  return text == "truncated gzip input" ? "unexpected EOF" : text;
}

// Creates files and directories below one output directory, never following
// a symbolic link met on the way.
class Extractor {
 public:
  Extractor(UniqueFd root, std::string root_path)
      : root_(std::move(root)), root_path_(std::move(root_path)) {}

  // rel: a cleaned relative path without "." or ".." elements.
  Status MakeDirectory(std::string_view rel) {
    auto dir = openDirs(splitPath(rel));
    if (!dir.ok()) return dir.status().Wrap("failed to create directory");
    return Status::OK();
  }

  Status WriteFile(std::string_view rel, TarReader& tar) {
    std::vector<std::string_view> elems = splitPath(rel);
    std::string leaf(elems.back());
    elems.pop_back();
    auto parent = openDirs(elems);
    if (!parent.ok()) return parent.status().Wrap("failed to create parent directory");
    const std::string target = displayPath(rel);
    auto file = createFile(parent->get(), leaf, target);
    if (!file.ok()) return file.status().Wrap("failed to create file");
    Status st = copyData(tar, file->get(), target);
    Status closed = file->Close();
    if (!st.ok()) return st.Wrap("failed to write file");
    if (!closed.ok()) return closed.Wrap("failed to write file");
    return Status::OK();
  }

 private:
  std::string displayPath(std::string_view rel) const { return root_path_ + "/" + std::string(rel); }

  // Opens (creating when missing) each element in turn below the root.
  base::Result<UniqueFd> openDirs(const std::vector<std::string_view>& elems) {
    UniqueFd cur(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!cur.valid()) return base::ErrnoStatus("open", root_path_, errno);
    std::string shown = root_path_;
    for (std::string_view elem : elems) {
      shown += "/";
      shown += elem;
      auto next = openOrMakeDir(cur.get(), std::string(elem), shown);
      if (!next.ok()) return next.status();
      cur = std::move(*next);
    }
    return cur;
  }

  static base::Result<UniqueFd> openOrMakeDir(int at, const std::string& name, const std::string& shown) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return UniqueFd(fd);
      const int err = errno;
      if (err == ENOENT) {
        if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) {
          return base::ErrnoStatus("mkdir", shown, errno);
        }
        continue;  // open what was just made (or what a racing creator made)
      }
      if (err == ELOOP || err == ENOTDIR) return notADirectory(at, name, shown);
      return base::ErrnoStatus("open", shown, err);
    }
    return base::ErrnoStatus("mkdir", shown, ENOENT);
  }

  static Status notADirectory(int at, const std::string& name, const std::string& shown) {
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Status::IOError("mkdir " + shown + ": is a symbolic link, not followed");
    }
    return base::ErrnoStatus("mkdir", shown, ENOTDIR);
  }

  // Replaces whatever non-directory sits at the name, so that an existing
  // symbolic or hard link is never written through.
  static base::Result<UniqueFd> createFile(int dir, const std::string& leaf, const std::string& shown) {
    if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      return base::ErrnoStatus("open", shown, errno);
    }
    int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return base::ErrnoStatus("open", shown, errno);
    return UniqueFd(fd);
  }

  static Status copyData(TarReader& tar, int fd, const std::string& shown) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      base::Result<size_t> n = tar.Read(buf.data(), buf.size());
      if (!n.ok()) return n.status();
      if (*n == 0) return Status::OK();
      Status st = base::WriteAll(fd, std::string_view(buf.data(), *n));
      if (!st.ok()) return Status::IOError("write " + shown + ": " + st.message());
    }
  }

  UniqueFd root_;
  std::string root_path_;
};

// Applies the path rules to one entry name; returns the cleaned relative path.
base::Result<std::string> checkedEntryPath(const std::string& name, const std::string& clean_root) {
  std::string cleaned = skill::CleanPath(name);
  Status invalid = Status::Invalid("invalid tar entry path: " + name);
  if (cleaned.starts_with("/") || cleaned == ".." || cleaned.starts_with("../")) return invalid;
  std::string target = skill::CleanPath(clean_root + "/" + cleaned);
  if (!target.starts_with(clean_root + "/")) return invalid;
  return cleaned;
}

Status extractEntries(TarReader& tar, const std::string& outputDir) {
  const std::string clean_root = skill::CleanPath(outputDir);
  UniqueFd root(::open(outputDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return base::ErrnoStatus("open", outputDir, errno).Wrap("failed to create directory");
  Extractor extractor(std::move(root), clean_root);
  for (;;) {
    TarEntry entry;
    base::Result<bool> more = tar.Next(&entry);
    if (!more.ok()) return more.status().Wrap("failed to read tar header");
    if (!*more) return Status::OK();
    auto rel = checkedEntryPath(entry.name, clean_root);
    if (!rel.ok()) return rel.status();
    // Links, devices, FIFOs and any type not known here create nothing.
    if (entry.type == '0') {
      VEX_RETURN_IF_ERROR(extractor.WriteFile(*rel, tar));
    } else if (entry.type == '5') {
      VEX_RETURN_IF_ERROR(extractor.MakeDirectory(*rel));
    }
  }
}

// The fixed part of a gzip member header: magic, deflate method, no reserved
// flag bits. A stream that fails this is not gzip at all; later corruption
// shows up as a read failure of the first tar header.
Status checkGzipHeader(int fd) {
  unsigned char h[10];
  ssize_t n;
  do {
    n = ::pread(fd, h, sizeof h, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::IOError("read: " + base::ErrnoText(errno));
  if (n < static_cast<ssize_t>(sizeof h)) return Status::IOError("unexpected EOF");
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 0xe0) != 0) {
    return Status::IOError("gzip: invalid header");
  }
  return Status::OK();
}

// A gzip layer is decompressed by libarchive and read as one raw stream
// ("empty" covers a stream that decompresses to nothing); the tar structure
// is ours to read.
base::Result<ArchivePtr> openGzip(int fd) {
  Status st = checkGzipHeader(fd);
  if (!st.ok()) return st.Wrap("failed to create gzip reader");
  ArchivePtr a(archive_read_new());
  if (!a) return Status::Internal("out of memory");
  archive_read_support_format_raw(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_append_filter(a.get(), ARCHIVE_FILTER_GZIP) != ARCHIVE_OK) {
    return Status::IOError(archiveError(a.get())).Wrap("failed to create gzip reader");
  }
  // Opening already decompresses the first bytes to recognise the format.
  archive_entry* entry = nullptr;
  // A stream that fails to decompress at once still opens, as "empty", with
  // the error set until the next call.
  if (archive_read_open_fd(a.get(), fd, 256 * 1024) != ARCHIVE_OK || archive_errno(a.get()) != 0 ||
      archive_read_next_header(a.get(), &entry) < ARCHIVE_WARN) {
    return Status::IOError(gzipError(a.get())).Wrap("failed to read tar header");
  }
  return a;
}

TarReader::Source gzipSource(archive* a) {
  return [a](char* buf, size_t n) -> base::Result<size_t> {
    if (archive_format(a) == ARCHIVE_FORMAT_EMPTY) return size_t{0};
    la_ssize_t got = archive_read_data(a, buf, n);
    if (got < 0) return Status::IOError(gzipError(a));
    return static_cast<size_t>(got);
  };
}

TarReader::Source fdSource(int fd) {
  return [fd](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Status::IOError("read: " + base::ErrnoText(errno));
    }
  };
}

bool sameFile(int fd, const std::string& path) {
  struct stat open_st, path_st;
  if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

}  // namespace

bool isTarOrGzip(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  unsigned char buf[512];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 2) return false;
  if (buf[0] == 0x1f && buf[1] == 0x8b) return true;
  return n >= 262 && std::string_view(reinterpret_cast<const char*>(buf) + 257, 5) == "ustar";
}

base::Result<bool> isGzipFile(int fd) {
  unsigned char buf[2];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::IOError("read: " + base::ErrnoText(errno));
  if (n == 0) return Status::IOError("EOF");
  return n == 2 && buf[0] == 0x1f && buf[1] == 0x8b;
}

Status extractLayer(const std::string& outputDir) {
  std::string layer;
  bool stop = false;
  Status found = findLayer(outputDir, true, &layer, &stop);
  if (!found.ok()) return found.Wrap("failed to find tar file");
  if (layer.empty()) return Status::NotFound("no tar file found in output directory");

  UniqueFd fd(::open(layer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoStatus("open", layer, errno).Wrap("failed to open tar file");
  auto gzip = isGzipFile(fd.get());
  if (!gzip.ok()) return gzip.status().Wrap("failed to detect file type");
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    return base::ErrnoStatus("seek", layer, errno).Wrap("failed to seek file");
  }
  ArchivePtr gz;
  if (*gzip) {
    auto opened = openGzip(fd.get());
    if (!opened.ok()) return opened.status();
    gz = std::move(*opened);
  }
  TarReader tar(gz ? gzipSource(gz.get()) : fdSource(fd.get()));
  VEX_RETURN_IF_ERROR(extractEntries(tar, outputDir));
  // The archive may itself hold a file of the layer's name, which replaced
  // the layer file: only the layer file is removed.
  if (sameFile(fd.get(), layer)) ::unlink(layer.c_str());
  return Status::OK();
}

}  // namespace vex::oci
