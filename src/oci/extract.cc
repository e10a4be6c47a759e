// Layer extraction: unpacking the downloaded layer file with strict path
// rules.
//
// Every file and directory is created relative to an open descriptor of the
// output directory, one path element at a time with O_NOFOLLOW, so a symbolic
// link already present below the output directory is never followed, and the
// output directory itself is opened without following one.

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
#include "base/path.h"
#include "base/strings.h"
#include "base/tree.h"
#include "oci/gzip_reader.h"
#include "oci/tar_reader.h"
#include "oci/unpacker.h"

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

// ---- Creating what the archive holds ----

// The mode a file is created with: scripts stay runnable, nothing else of
// the archive's bits (set-user-ID, set-group-ID, sticky) is taken.
mode_t fileMode(int64_t archived) { return (archived & 0111) != 0 ? 0777 : 0666; }

// Creates files and directories below one output directory, never following
// a symbolic link met on the way. The directories of the current entry stay
// open between entries, so an archive costs one open per directory change,
// however deep its entries are.
class Extractor {
 public:
  Extractor(int root, const std::string& root_path, const std::function<void(int64_t)>& on_written)
      : dirs_(root, root_path, /*create=*/true), on_written_(on_written) {}

  // rel: a cleaned relative path without "." or ".." elements.
  Status MakeDirectory(std::string_view rel) {
    auto dir = dirs_.Open(splitPath(rel));
    if (!dir.ok()) return dir.status().Wrap("failed to create directory");
    return Status::OK();
  }

  Status WriteFile(std::string_view rel, int64_t mode, TarReader& tar) {
    std::vector<std::string_view> elems = splitPath(rel);
    std::string leaf(elems.back());
    elems.pop_back();
    auto parent = dirs_.Open(elems);
    if (!parent.ok()) return parent.status().Wrap("failed to create parent directory");
    const std::string target = dirs_.Shown(leaf);
    auto file = createFile(*parent, leaf, fileMode(mode), target);
    if (!file.ok()) return file.status().Wrap("failed to create file");
    Status st = copyData(tar, file->get(), target);
    Status closed = file->Close();
    if (!st.ok()) return st.Wrap("failed to write file");
    if (!closed.ok()) return closed.Wrap("failed to write file");
    return Status::OK();
  }

 private:
  // Replaces whatever non-directory sits at the name (an archive may hold a
  // name twice), so that an existing link is never written through.
  static base::Result<UniqueFd> createFile(int dir, const std::string& leaf, mode_t mode,
                                           const std::string& shown) {
    if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      return base::ErrnoStatus("open", shown, errno);
    }
    int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return base::ErrnoStatus("open", shown, errno);
    return UniqueFd(fd);
  }

  Status copyData(TarReader& tar, int fd, const std::string& shown) {
    // One buffer for the whole archive, left uninitialised: a fresh zeroed
    // one per file cost more than writing a small file does.
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    for (;;) {
      base::Result<size_t> n = tar.Read(buf_.get(), kCopyBuffer);
      if (!n.ok()) return n.status();
      if (*n == 0) return Status::OK();
      Status st = base::WriteAll(fd, std::string_view(buf_.get(), *n));
      if (!st.ok()) return Status::IOError("write " + shown + ": " + st.message());
      if (on_written_) on_written_(static_cast<int64_t>(*n));
    }
  }

  static constexpr size_t kCopyBuffer = 256 * 1024;
  base::DirChain dirs_;
  const std::function<void(int64_t)>& on_written_;
  std::unique_ptr<char[]> buf_;
};

// The root of the layer, as a directory entry names it ("./" from
// `tar -C dir -czf layer.tgz .`).
constexpr std::string_view kRoot = ".";

// Applies the path rules to one entry name; returns the cleaned relative
// path, or kRoot for a directory entry that names the root itself.
base::Result<std::string> checkedEntryPath(const TarEntry& entry, const std::string& clean_root) {
  std::string cleaned = base::CleanPath(entry.name);
  Status invalid = Status::Invalid("invalid tar entry path: " + entry.name);
  if (cleaned == kRoot && entry.type == '5') return cleaned;
  if (cleaned.starts_with("/") || cleaned == ".." || cleaned.starts_with("../")) return invalid;
  std::string target = base::CleanPath(clean_root + "/" + cleaned);
  if (!target.starts_with(clean_root + "/")) return invalid;
  return cleaned;
}

// Counts entries and their content against the layer's limits, each entry
// before anything of it is written.
class LayerBudget {
 public:
  explicit LayerBudget(const ExtractLimits& limits) : limits_(limits) {}

  Status Take(const TarEntry& entry) {
    if (++entries_ > limits_.entries) {
      return Status::Invalid("layer exceeds the limit of " + std::to_string(limits_.entries) + " entries");
    }
    if (entry.size > limits_.file_bytes - bytes_) {
      return Status::Invalid("layer exceeds the limit of " + base::ByteLimitText(limits_.file_bytes) +
                             " of file data");
    }
    bytes_ += entry.size;
    return Status::OK();
  }

 private:
  const ExtractLimits& limits_;
  int64_t entries_ = 0;
  int64_t bytes_ = 0;
};

Status extractEntries(TarReader& tar, const std::string& output_dir, const registry::Context& ctx,
                      const std::function<void(int64_t)>& on_extracted, const ExtractLimits& limits) {
  const std::string clean_root = base::CleanPath(output_dir);
  auto root = base::OpenDirAt(AT_FDCWD, output_dir, "open", output_dir);
  if (!root.ok()) return root.status().Wrap("failed to create directory");
  Extractor extractor(root->get(), clean_root, on_extracted);
  LayerBudget budget(limits);
  for (;;) {
    if (ctx.IsCancelled()) return Status::Error(base::ErrorKind::kCancelled, "context canceled");
    TarEntry entry;
    base::Result<bool> more = tar.Next(&entry);
    if (!more.ok()) return more.status().Wrap("failed to read tar header");
    if (!*more) return Status::OK();
    VEX_RETURN_IF_ERROR(budget.Take(entry));
    auto rel = checkedEntryPath(entry, clean_root);
    if (!rel.ok()) return rel.status();
    if (*rel == kRoot) continue;  // output_dir is there already
    // Links, devices, FIFOs and any type not known here create nothing.
    if (entry.type == '0') {
      VEX_RETURN_IF_ERROR(extractor.WriteFile(*rel, entry.mode, tar));
    } else if (entry.type == '5') {
      VEX_RETURN_IF_ERROR(extractor.MakeDirectory(*rel));
    }
  }
}

// Reads what is left of a stream after the archive's end, so that a gzip
// layer's trailer is checked however the archive ends.
Status drain(TarReader::Source& source) {
  constexpr size_t kSize = 64 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kSize);
  for (;;) {
    base::Result<size_t> n = source(buf.get(), kSize);
    if (!n.ok()) return n.status();
    if (*n == 0) return Status::OK();
  }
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

Status extractLayer(const std::string& layer_path, const std::string& output_dir,
                    const registry::Context& ctx, const std::function<void(int64_t)>& on_extracted,
                    const ExtractLimits& limits) {
  UniqueFd fd(::open(layer_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoStatus("open", layer_path, errno).Wrap("failed to open tar file");
  auto gzip = isGzipFile(fd.get());
  if (!gzip.ok()) return gzip.status().Wrap("failed to detect file type");
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    return base::ErrnoStatus("seek", layer_path, errno).Wrap("failed to seek file");
  }
  TarReader::Source source = fdSource(fd.get());
  std::unique_ptr<GzipReader> gz;
  if (*gzip) {
    gz = std::make_unique<GzipReader>(std::move(source));
    Status opened = gz->Open();
    if (!opened.ok()) return opened.Wrap("failed to create gzip reader");
    source = [r = gz.get()](char* buf, size_t n) { return r->Read(buf, n); };
  }
  TarReader tar(source);
  VEX_RETURN_IF_ERROR(extractEntries(tar, output_dir, ctx, on_extracted, limits));
  if (!gz) return Status::OK();
  Status rest = drain(source);
  if (!rest.ok()) return rest.Wrap("failed to read tar header");
  return Status::OK();
}

}  // namespace vex::oci
