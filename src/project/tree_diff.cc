#include "project/tree_diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "base/files.h"
#include "base/sha256.h"
#include "base/tree.h"
#include "oci/layer_reader.h"

namespace vex::project {

namespace {

constexpr size_t kChunk = 256 * 1024;

// What extraction makes of a layer: directories, and files with their
// content's hash and whether they are executable.
struct Expected {
  bool dir = false;
  std::string sha256;
  bool exec = false;
  bool seen = false;
};
using ExpectedTree = std::map<std::string, Expected>;

void addParents(const std::string& path, ExpectedTree* tree) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    (*tree)[path.substr(0, slash)].dir = true;
  }
}

base::Result<ExpectedTree> readLayer(const std::string& layer_path, const registry::Context& ctx) {
  ExpectedTree tree;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  base::Status st = oci::ReadLayer(layer_path, ctx, [&](const oci::LayerItem& item, oci::TarReader& content) {
    if (item.path.empty() || (item.type != '0' && item.type != '5')) return base::Status::OK();
    addParents(item.path, &tree);
    Expected& e = tree[item.path];
    e = Expected{};
    if (item.type == '5') {
      e.dir = true;
      return base::Status::OK();
    }
    base::Sha256 hash;
    for (;;) {
      auto n = content.Read(buf.get(), kChunk);
      if (!n.ok()) return n.status();
      if (*n == 0) break;
      hash.Update(buf.get(), *n);
    }
    e.sha256 = hash.HexDigest();
    e.exec = (item.mode & 0111) != 0;
    return base::Status::OK();
  });
  if (!st.ok()) return st;
  return tree;
}

base::Result<std::string> hashFile(int dir, const std::string& name, const std::string& shown) {
  base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoStatus("open", shown, errno);
  base::Sha256 hash;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus("read", shown, errno);
    if (n == 0) return hash.HexDigest();
    hash.Update(buf.get(), static_cast<size_t>(n));
  }
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Walks the installed tree against the expected one, without recursion and
// without following a link.
class Walker {
 public:
  Walker(int root, const std::string& shown, ExpectedTree* expected, TreeDiff* diff)
      : chain_(root, shown, /*create=*/false), expected_(expected), diff_(diff) {}

  base::Status Run(const registry::Context& ctx) {
    struct Frame {
      std::string path;
      std::vector<base::DirEntry> entries;
      size_t next = 0;
    };
    auto top = chain_.List();
    if (!top.ok()) return top.status();
    std::vector<Frame> stack;
    stack.push_back(Frame{"", std::move(*top)});
    while (!stack.empty()) {
      if (ctx.IsCancelled()) return base::Status::Error(base::ErrorKind::kCancelled, "context canceled");
      Frame& frame = stack.back();
      if (frame.next == frame.entries.size()) {
        stack.pop_back();
        if (!stack.empty()) VEX_RETURN_IF_ERROR(chain_.Pop());
        continue;
      }
      const std::string name = frame.entries[frame.next++].name;
      const std::string path = join(frame.path, name);
      auto descend = visit(name, path);
      if (!descend.ok()) return descend.status();
      if (!*descend) continue;
      VEX_RETURN_IF_ERROR(chain_.Push(name));
      auto listed = chain_.List();
      if (!listed.ok()) return listed.status();
      stack.push_back(Frame{path, std::move(*listed)});
    }
    return base::Status::OK();
  }

 private:
  // Classifies one installed entry; true when it is a directory to enter.
  base::Result<bool> visit(const std::string& name, const std::string& path) {
    struct stat st {};
    if (::fstatat(chain_.Current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::ErrnoStatus("stat", chain_.Shown(name), errno);
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    auto it = expected_->find(path);
    if (S_ISLNK(st.st_mode)) {
      if (it != expected_->end()) it->second.seen = true;
      diff_->links.push_back(path);
      return false;
    }
    if (it == expected_->end()) {
      diff_->added.push_back(is_dir ? path + "/" : path);
      return false;
    }
    Expected& want = it->second;
    want.seen = true;
    if (want.dir != is_dir || (!is_dir && !S_ISREG(st.st_mode))) {
      diff_->modified.push_back(want.dir ? path + "/" : path);
      return false;
    }
    if (is_dir) return true;
    auto hash = hashFile(chain_.Current(), name, chain_.Shown(name));
    if (!hash.ok()) return hash.status();
    if (*hash != want.sha256) diff_->modified.push_back(path);
    if (((st.st_mode & 0111) != 0) != want.exec) diff_->mode.push_back(path);
    return false;
  }

  base::DirChain chain_;
  ExpectedTree* expected_;
  TreeDiff* diff_;
};

void listPaths(const char* kind, const std::vector<std::string>& paths, size_t max_paths, std::string* out) {
  if (paths.empty()) return;
  if (!out->empty()) *out += "; ";
  *out += kind;
  *out += ": ";
  for (size_t i = 0; i < paths.size() && i < max_paths; ++i) *out += (i ? ", " : "") + paths[i];
  if (paths.size() > max_paths) *out += " and " + std::to_string(paths.size() - max_paths) + " more";
}

}  // namespace

bool TreeDiff::Empty() const {
  return modified.empty() && missing.empty() && added.empty() && mode.empty() && links.empty();
}

std::string TreeDiff::Summary(size_t max_paths) const {
  std::string out;
  listPaths("modified", modified, max_paths, &out);
  listPaths("missing", missing, max_paths, &out);
  listPaths("added", added, max_paths, &out);
  listPaths("execute bit changed", mode, max_paths, &out);
  listPaths("symbolic link", links, max_paths, &out);
  return out;
}

std::string TreeDiff::Brief(size_t max_paths) const {
  std::string out;
  size_t left = max_paths, more = 0;
  auto list = [&](const char* kind, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    const size_t shown = std::min(left, paths.size());
    more += paths.size() - shown;
    left -= shown;
    if (shown == 0) return;
    if (!out.empty()) out += "; ";
    out += kind;
    out += ": ";
    for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + paths[i];
  };
  list("modified", modified);
  list("missing", missing);
  list("added", added);
  list("execute bit changed", mode);
  list("symbolic link", links);
  if (more > 0) out += " and " + std::to_string(more) + " more";
  return out;
}

namespace {

// The comparison, with the layer's tree as it was expected.
base::Result<TreeDiff> compare(const std::string& layer_path, int dir, const std::string& shown,
                               const registry::Context& ctx, ExpectedTree* expected) {
  auto read = readLayer(layer_path, ctx);
  if (!read.ok()) return read.status();
  *expected = std::move(*read);
  TreeDiff diff;
  VEX_RETURN_IF_ERROR(Walker(dir, shown, expected, &diff).Run(ctx));
  for (const auto& [path, want] : *expected) {
    if (!want.seen) diff.missing.push_back(want.dir ? path + "/" : path);
  }
  for (auto* list : {&diff.modified, &diff.missing, &diff.added, &diff.mode, &diff.links}) {
    std::sort(list->begin(), list->end());
  }
  return diff;
}

}  // namespace

base::Result<TreeDiff> CompareLayer(const std::string& layer_path, int dir, const std::string& shown,
                                    const registry::Context& ctx) {
  ExpectedTree expected;
  return compare(layer_path, dir, shown, ctx, &expected);
}

base::Result<LocalChanges> FindLocalChanges(const std::string& layer_path, int dir, const std::string& shown,
                                            const registry::Context& ctx) {
  ExpectedTree expected;
  auto diff = compare(layer_path, dir, shown, ctx, &expected);
  if (!diff.ok()) return diff.status();
  LocalChanges changes;
  changes.changed.modified = std::move(diff->modified);
  changes.changed.missing = std::move(diff->missing);
  changes.changed.mode = std::move(diff->mode);
  changes.added = std::move(diff->added);
  // A link where the layer has an entry replaced one of its files; one
  // anywhere else is the user's own, like any file added.
  for (std::string& link : diff->links) {
    (expected.count(link) > 0 ? changes.changed.links : changes.added).push_back(std::move(link));
  }
  std::sort(changes.added.begin(), changes.added.end());
  return changes;
}

}  // namespace vex::project
