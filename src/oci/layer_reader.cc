#include "oci/layer_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "oci/gzip_reader.h"

namespace vex::oci {
namespace {

using base::Status;
using base::UniqueFd;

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

// Counts entries, their names and their content against the layer's
// limits, each entry before anything of it is written, and with it every
// directory its path implies that no entry before it did (extraction makes
// those too). The directories seen are kept; the limits bound them.
class LayerBudget {
 public:
  explicit LayerBudget(const ExtractLimits& limits) : limits_(limits) {}

  // `path`: the entry's cleaned name, empty for the root.
  Status Take(const TarEntry& entry, const std::string& path) {
    VEX_RETURN_IF_ERROR(count(path));
    if (entry.size > limits_.file_bytes - bytes_) {
      return Status::Invalid("layer exceeds the limit of " + base::ByteLimitText(limits_.file_bytes) +
                             " of file data");
    }
    bytes_ += entry.size;
    if (entry.type == '5' && !path.empty()) dirs_.insert(path);
    return countParents(path);
  }

 private:
  Status count(std::string_view name) {
    if (++entries_ > limits_.entries) {
      return Status::Invalid("layer exceeds the limit of " + std::to_string(limits_.entries) + " entries");
    }
    if (static_cast<int64_t>(name.size()) > limits_.name_bytes - name_bytes_) {
      return Status::Invalid("layer exceeds the limit of " + base::ByteLimitText(limits_.name_bytes) +
                             " of entry names");
    }
    name_bytes_ += static_cast<int64_t>(name.size());
    return Status::OK();
  }

  // Deepest first, up to the first directory already seen: its own
  // parents were counted when it was.
  Status countParents(std::string_view path) {
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos;
         slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
      std::string dir(path.substr(0, slash));
      if (dirs_.contains(dir)) break;
      VEX_RETURN_IF_ERROR(count(dir));
      dirs_.insert(std::move(dir));
    }
    return Status::OK();
  }

  const ExtractLimits& limits_;
  int64_t entries_ = 0;
  int64_t bytes_ = 0;
  int64_t name_bytes_ = 0;
  std::set<std::string> dirs_;  // ordered: no hash an archive could be made to collide
};

// A fixed root against which names are checked: the rules are lexical.
constexpr char kCheckRoot[] = "/layer";

Status readEntries(TarReader& tar, const registry::Context& ctx, const LayerVisitor& visit,
                   const ExtractLimits& limits) {
  LayerBudget budget(limits);
  for (;;) {
    if (ctx.IsCancelled()) return Status::Error(base::ErrorKind::kCancelled, "context canceled");
    TarEntry entry;
    base::Result<bool> more = tar.Next(&entry);
    if (!more.ok()) return more.status().Wrap("failed to read tar header");
    if (!*more) return Status::OK();
    auto rel = checkedEntryPath(entry, kCheckRoot);
    if (!rel.ok()) return rel.status();
    VEX_RETURN_IF_ERROR(budget.Take(entry, *rel == kRoot ? std::string() : *rel));
    LayerItem item{*rel == kRoot ? std::string() : std::move(*rel), entry.type, entry.mode, entry.linkname,
                   entry.size};
    VEX_RETURN_IF_ERROR(visit(item, tar));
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

Status ReadLayer(const std::string& layer_path, const registry::Context& ctx, const LayerVisitor& visit,
                 const ExtractLimits& limits) {
  UniqueFd fd(::open(layer_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoStatus("open", layer_path, errno).Wrap("failed to open tar file");
  return ReadLayerFrom(fd.get(), layer_path, ctx, visit, limits);
}

Status ReadLayerFrom(int fd, const std::string& shown, const registry::Context& ctx,
                     const LayerVisitor& visit, const ExtractLimits& limits) {
  auto gzip = isGzipFile(fd);
  if (!gzip.ok()) return gzip.status().Wrap("failed to detect file type");
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return base::ErrnoStatus("seek", shown, errno).Wrap("failed to seek file");
  }
  TarReader::Source source = fdSource(fd);
  std::unique_ptr<GzipReader> gz;
  if (*gzip) {
    gz = std::make_unique<GzipReader>(std::move(source));
    Status opened = gz->Open();
    if (!opened.ok()) return opened.Wrap("failed to create gzip reader");
    source = [r = gz.get()](char* buf, size_t n) { return r->Read(buf, n); };
  }
  TarReader tar(source);
  VEX_RETURN_IF_ERROR(readEntries(tar, ctx, visit, limits));
  if (!gz) return Status::OK();
  Status rest = drain(source);
  if (!rest.ok()) return rest.Wrap("failed to read tar header");
  return Status::OK();
}

base::Result<LayerContents> CountLayer(const std::string& layer_path, const registry::Context& ctx) {
  // A path archived twice is extracted twice, the later entry winning.
  std::map<std::string, int64_t> files;
  VEX_RETURN_IF_ERROR(ReadLayer(layer_path, ctx, [&files](const LayerItem& item, TarReader&) {
    if (item.type == '0') {
      files[item.path] = item.size;
    } else {
      files.erase(item.path);
    }
    return Status::OK();
  }));
  LayerContents contents;
  contents.files = static_cast<int64_t>(files.size());
  for (const auto& [path, size] : files) contents.file_bytes += size;
  return contents;
}

}  // namespace vex::oci
