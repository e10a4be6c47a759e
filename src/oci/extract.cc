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
#include "oci/layer_reader.h"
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
  auto root = base::OpenDirAt(AT_FDCWD, output_dir, "open", output_dir);
  if (!root.ok()) return root.status().Wrap("failed to create directory");
  Extractor extractor(root->get(), base::CleanPath(output_dir), on_extracted);
  return ReadLayer(
      layer_path, ctx,
      [&](const LayerItem& item, TarReader& content) {
        // The root is there already; links, devices, FIFOs and any type not
        // known here create nothing.
        if (item.path.empty()) return Status::OK();
        if (item.type == '0') return extractor.WriteFile(item.path, item.mode, content);
        if (item.type == '5') return extractor.MakeDirectory(item.path);
        return Status::OK();
      },
      limits);
}

}  // namespace vex::oci
