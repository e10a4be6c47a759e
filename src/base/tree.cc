#include "base/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/dir_walk.h"
#include "base/path.h"

namespace vex::base {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string JoinShown(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Opens, making it first when asked and missing; a racing creator is fine.
// `shown` gives the path for a message; it is only called on failure, as
// building it costs the depth.
template <typename ShownFn>
Result<UniqueFd> OpenOrMakeDirAt(int at, const std::string& name, bool create, ShownFn shown) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(at, name.c_str(), kDirFlags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOENT || !create) return OpenDirAt(at, name, create ? "mkdir" : "open", shown());
    if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
      return ErrnoStatus("mkdir", shown(), errno);
  }
  return ErrnoStatus("mkdir", shown(), ENOENT);
}

// Moves the subdirectory `name` of `dir` up into `top` under a fresh name.
Status MoveUp(int dir, const std::string& name, int top, uint64_t* counter, std::string_view shown) {
  for (;;) {
    std::string fresh = ".rm-" + std::to_string((*counter)++);
    if (::renameat2(dir, name.c_str(), top, fresh.c_str(), RENAME_NOREPLACE) == 0) return Status::OK();
    if (errno != EEXIST) return ErrnoStatus("remove", JoinShown(shown, name), errno);
  }
}

// Removes what `name` in `dir` is unless it is a directory; true when the
// caller must deal with a directory there. A directory we may not write is
// made writable once, as its owner may.
Result<bool> UnlinkUnlessDir(int dir, const std::string& name, std::string_view entry_shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return false;
    if (errno == EISDIR) return true;
    if (errno != EACCES || attempt > 0 || ::fchmod(dir, 0700) != 0) break;
  }
  return ErrnoStatus("remove", entry_shown, errno);
}

// Opens a directory being removed; one that may not be read or searched is
// given to its owner first.
Result<UniqueFd> OpenForRemoval(int at, const std::string& name, const std::string& shown) {
  int fd = ::openat(at, name.c_str(), kDirFlags);
  if (fd < 0 && errno == EACCES && ::fchmodat(at, name.c_str(), 0700, 0) == 0) {
    fd = ::openat(at, name.c_str(), kDirFlags);
  }
  if (fd >= 0) return UniqueFd(fd);
  return OpenDirAt(at, name, "remove", shown);  // again, for the error's wording
}

// Empties `dir`: files go, subdirectories move up into `top`.
Status DrainInto(int dir, int top, uint64_t* counter, std::string_view shown) {
  auto entries = ListDirAt(dir, shown);
  if (!entries.ok()) return entries.status();
  for (const DirEntry& e : *entries) {
    auto is_dir = UnlinkUnlessDir(dir, e.name, JoinShown(shown, e.name));
    if (!is_dir.ok()) return is_dir.status();
    if (*is_dir) VEX_RETURN_IF_ERROR(MoveUp(dir, e.name, top, counter, shown));
  }
  return Status::OK();
}

}  // namespace

Result<UniqueFd> OpenDirAt(int at, const std::string& name, std::string_view op, std::string_view shown) {
  int fd = ::openat(at, name.c_str(), kDirFlags);
  if (fd >= 0) return UniqueFd(fd);
  const int err = errno;
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Status::IOError(std::string(op) + " " + std::string(shown) +
                             ": is a symbolic link, not followed");
    }
    return ErrnoStatus(op, shown, ENOTDIR);
  }
  return ErrnoStatus(op, shown, err);
}

namespace {

// The listing; on failure *op is set and errno tells why.
std::optional<std::vector<DirEntry>> ReadEntries(int dir_fd, const char** op) {
  // A fresh open of "." has a position of its own, unlike a dup.
  *op = "open";
  int fd = ::openat(dir_fd, ".", kDirFlags);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return std::nullopt;
  }
  UniqueDir owner(d);
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") out.push_back(DirEntry{std::string(name), ent->d_type});
    errno = 0;
  }
  *op = "readdirent";
  if (errno != 0) return std::nullopt;
  return out;
}

}  // namespace

Result<std::vector<DirEntry>> ListDirAt(int dir_fd, std::string_view shown) {
  const char* op = "";
  auto entries = ReadEntries(dir_fd, &op);
  if (!entries) return ErrnoStatus(op, shown, errno);
  return std::move(*entries);
}

Result<std::vector<DirEntry>> DirChain::List() const {
  const char* op = "";
  auto entries = ReadEntries(Current(), &op);
  if (!entries) {
    const int err = errno;
    return ErrnoStatus(op, Shown(), err);
  }
  return std::move(*entries);
}

Status RemoveTreeAt(int parent, const std::string& name, std::string_view shown) {
  auto is_dir = UnlinkUnlessDir(parent, name, shown);
  if (!is_dir.ok()) return is_dir.status();
  if (!*is_dir) return Status::OK();
  auto top = OpenForRemoval(parent, name, std::string(shown));
  if (!top.ok()) return top.status();
  // Every directory below is moved up into the top one before it is
  // emptied, so the work is one pass per directory and no descriptor is
  // held for the levels in between.
  uint64_t counter = 0;
  for (;;) {
    auto entries = ListDirAt(top->get(), shown);
    if (!entries.ok()) return entries.status();
    if (entries->empty()) break;
    for (const DirEntry& e : *entries) {
      const std::string sub_shown = JoinShown(shown, e.name);
      auto sub_is_dir = UnlinkUnlessDir(top->get(), e.name, sub_shown);
      if (!sub_is_dir.ok()) return sub_is_dir.status();
      if (!*sub_is_dir) continue;
      auto sub = OpenForRemoval(top->get(), e.name, sub_shown);
      if (!sub.ok()) return sub.status();
      VEX_RETURN_IF_ERROR(DrainInto(sub->get(), top->get(), &counter, sub_shown));
      sub->reset();
      if (::unlinkat(top->get(), e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return ErrnoStatus("remove", sub_shown, errno);
      }
    }
  }
  top->reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return ErrnoStatus("remove", shown, errno);
  }
  return Status::OK();
}

Status RemoveTree(const std::string& path) {
  VEX_RETURN_IF_ERROR(CheckPathArg("remove", path));
  std::string parent = ParentDir(path);
  std::string name = BaseName(path);
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return Status::Invalid("remove " + path + ": refusing to remove this path");
  }
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return Status::OK();
    return ErrnoStatus("remove", path, errno);
  }
  return RemoveTreeAt(dir.get(), name, path);
}

// ---- DirChain ----

DirChain::DirChain(int root_fd, std::string shown, bool create)
    : root_fd_(root_fd), shown_(std::move(shown)), create_(create) {}

int DirChain::Current() const { return levels_.empty() ? root_fd_ : levels_.back().fd.get(); }

std::string DirChain::Shown(std::string_view leaf) const {
  std::string out = shown_;
  for (const Level& l : levels_) {
    out += '/';
    out += l.name;
  }
  if (!leaf.empty()) {
    out += '/';
    out.append(leaf);
  }
  return out;
}

Status DirChain::Push(std::string_view name) {
  std::string elem(name);
  auto fd = OpenOrMakeDirAt(Current(), elem, create_, [&] { return Shown(elem); });
  if (!fd.ok()) return fd.status();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return ErrnoStatus("stat", Shown(elem), errno);
  levels_.push_back(Level{std::move(elem), st.st_dev, st.st_ino, std::move(*fd)});
  ++open_;
  if (open_ > kMaxOpen) closeShallowest();
  return Status::OK();
}

Status DirChain::Pop() {
  if (levels_.empty()) return Status::OK();
  Level gone = std::move(levels_.back());
  levels_.pop_back();
  --open_;  // the deepest level is always open
  if (lowest_ > levels_.size()) lowest_ = levels_.size();
  if (levels_.empty() || levels_.back().fd.valid()) return Status::OK();
  // The parent was closed to respect the limit: reach it again through "..",
  // and make sure it is still the directory first opened there.
  Level& parent = levels_.back();
  UniqueFd up(::openat(gone.fd.get(), "..", kDirFlags));
  if (!up.valid()) return ErrnoStatus("open", Shown(), errno);
  struct stat st;
  if (::fstat(up.get(), &st) != 0) return ErrnoStatus("stat", Shown(), errno);
  if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
    return Status::IOError("open " + Shown() + ": directory was moved while in use");
  }
  parent.fd = std::move(up);
  ++open_;
  lowest_ = std::min(lowest_, levels_.size() - 1);
  return Status::OK();
}

Result<int> DirChain::Open(const std::vector<std::string_view>& elems) {
  size_t common = 0;
  while (common < levels_.size() && common < elems.size() && levels_[common].name == elems[common]) ++common;
  while (levels_.size() > common) VEX_RETURN_IF_ERROR(Pop());
  for (size_t i = common; i < elems.size(); ++i) VEX_RETURN_IF_ERROR(Push(elems[i]));
  return Current();
}

void DirChain::closeShallowest() {
  // The deepest level stays open: it is the one in use.
  while (lowest_ + 1 < levels_.size()) {
    Level& l = levels_[lowest_++];
    if (l.fd.valid()) {
      l.fd.reset();
      --open_;
      return;
    }
  }
}

}  // namespace vex::base
