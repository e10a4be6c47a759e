#include "project/staging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "base/tree.h"

namespace vex::project {

namespace {

using base::Status;
using base::UniqueFd;

// A file every staging directory holds, so that the sweep never takes a
// directory of the user's for one of ours.
constexpr char kMarker[] = "staging";
constexpr char kTree[] = "tree";
constexpr char kPrevious[] = "previous";
constexpr char kDownload[] = "download";
constexpr char kDiscarded[] = "discarded";

bool renameUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

Status cancelled() { return Status::Error(base::ErrorKind::kCancelled, "context canceled"); }

// A copy of a non-directory where a hard link is not allowed (a file owned by
// someone else under protected_hardlinks, a file system without links).
Status copyEntry(int from_dir, int to_dir, const std::string& name, const struct stat& st,
                 const std::string& shown) {
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(from_dir, name.c_str(), target.data(), target.size());
    if (n < 0) return base::ErrnoStatus("readlink", shown, errno);
    target.resize(static_cast<size_t>(n));
    if (::symlinkat(target.c_str(), to_dir, name.c_str()) != 0)
      return base::ErrnoStatus("symlink", shown, errno);
    return Status::OK();
  }
  if (!S_ISREG(st.st_mode)) return base::ErrnoStatus("link", shown, EPERM);
  UniqueFd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return base::ErrnoStatus("open", shown, errno);
  UniqueFd out(::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return base::ErrnoStatus("open", shown, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus("read", shown, errno);
    if (n == 0) break;
    Status st_write = base::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)));
    if (!st_write.ok()) return Status::IOError("write " + shown + ": " + st_write.message());
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return base::ErrnoStatus("chmod", shown, errno);
  return out.Close();
}

}  // namespace

void RemoveStagingDir(int parent, int self, const std::string& name, const std::string& shown) {
  auto entries = base::ListDirAt(self, shown);
  if (entries.ok()) {
    for (const base::DirEntry& e : *entries) {
      if (e.name != kMarker) base::RemoveTreeAt(self, e.name, shown + "/" + e.name);
    }
  }
  ::unlinkat(self, kMarker, 0);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) base::RemoveTreeAt(parent, name, shown);
}

bool IsOurStagingDir(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) == 0 && (st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid();
}

bool IsMarkedStagingDir(int dir) {
  struct stat marker {};
  return ::fstatat(dir, kMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode);
}

namespace {

// The marker's text: the identity of the directory it was made in.
std::string identityText(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return "";
  return std::to_string(static_cast<uint64_t>(st.st_dev)) + " " +
         std::to_string(static_cast<uint64_t>(st.st_ino)) + "\n";
}

}  // namespace

bool IsStagingDirMadeHere(int dir) {
  const std::string expected = identityText(dir);
  UniqueFd marker(::openat(dir, kMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (expected.empty() || !marker.valid() || ::fstat(marker.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != expected.size()) {
    return false;
  }
  std::string text(expected.size(), '\0');
  return ::pread(marker.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
         text == expected;
}

namespace {

bool existsAt(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Puts back what a finished move replaced: the old tree from the staging
// directory, or nothing when the installation was new.
void undoPlacement(int parent, int self, const std::string& target) {
  const char* old = existsAt(self, kTree) ? kTree : existsAt(self, kPrevious) ? kPrevious : nullptr;
  if (old != nullptr && ::renameat2(self, old, parent, target.c_str(), RENAME_EXCHANGE) == 0) return;
  if (::renameat(parent, target.c_str(), self, kDiscarded) != 0) return;
  if (old != nullptr) ::renameat(self, old, parent, target.c_str());
}

}  // namespace

void FinishFromJournal(int parent, int self, const Journal& journal) {
  struct stat at {};
  const bool present = ::fstatat(parent, journal.target.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0;
  const bool placed = journal.placed && present && DirId{at.st_dev, at.st_ino} == *journal.placed;
  // Only a removal takes a tree away: a journal of any other change that
  // claims so is not one of ours.
  const bool removal =
      journal.change.kind == LockChange::Kind::kRemove || journal.change.kind == LockChange::Kind::kForget;
  const bool taken_away = removal && !journal.placed && !present && existsAt(self, kPrevious);
  if (placed || taken_away) {
    if (ApplyLockChange(journal.lock_file, journal.change).ok()) return;
    if (taken_away) {
      ::renameat(self, kPrevious, parent, journal.target.c_str());
    } else {
      undoPlacement(parent, self, journal.target);
    }
    return;
  }
  // Moved aside but not yet replaced: the old tree goes back.
  if (journal.placed && !present && existsAt(self, kPrevious)) {
    ::renameat(self, kPrevious, parent, journal.target.c_str());
  }
}

std::string PathThroughFd(int fd, const std::string& fallback) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  struct stat via {
  }, direct{};
  if (::stat(path.c_str(), &via) == 0 && ::fstat(fd, &direct) == 0 && via.st_dev == direct.st_dev &&
      via.st_ino == direct.st_ino) {
    return path;
  }
  return fallback;
}

base::Result<std::unique_ptr<Staging>> Staging::Create(const BaseDir& base, const std::string& target) {
  // Another run's sweep may take a directory made here before it is marked
  // (it is empty then); making a new one is all it takes.
  base::Status last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto made = makeStaging(base::JoinPath(base.path(), target), base.fd(), base.path());
    if (made.ok()) return made;
    last = made.status();
  }
  return last;
}

base::Result<std::unique_ptr<Staging>> Staging::makeStaging(const std::string& target, int parent,
                                                            const std::string& parent_path) {
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = kStagingPrefix + std::to_string(base::RandomNumber());
    if (::mkdirat(parent, name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 100)
      return base::ErrnoStatus("mkdir", base::JoinPath(parent_path, name), errno);
  }
  const std::string path = base::JoinPath(parent_path, name);
  auto self = base::OpenDirAt(parent, name, "open", path);
  if (!self.ok()) {
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return self.status();
  }
  // Locked before the marker exists, so a marked directory's lock is free
  // only when its owner is gone.
  while (::flock(self->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::ErrnoStatus("flock", path, errno);
  }
  UniqueFd marker(::openat(self->get(), kMarker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!marker.valid()) return base::ErrnoStatus("open", path + "/" + kMarker, errno);
  // The marker names the directory it was made in: a staging directory
  // that came with a project (an archive, a copy) is another directory, and
  // no sweep takes its journal for one of ours.
  Status marked = base::WriteAll(marker.get(), identityText(self->get()));
  if (!marked.ok()) {
    ::unlinkat(self->get(), kMarker, 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return marked;
  }
  // From here on the destructor removes what was made.
  auto staging = std::unique_ptr<Staging>(new Staging(target, std::move(name), path, std::move(*self)));
  staging->parent_ = UniqueFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (::mkdirat(staging->self_.get(), kTree, 0755) != 0)
    return base::ErrnoStatus("mkdir", staging->path_ + "/" + kTree, errno);
  if (::mkdirat(staging->self_.get(), kDownload, 0700) != 0) {
    return base::ErrnoStatus("mkdir", staging->path_ + "/" + kDownload, errno);
  }
  return staging;
}

Staging::Staging(std::string target, std::string name, std::string path, UniqueFd self)
    : target_(std::move(target)),
      target_name_(base::BaseName(target_)),
      name_(std::move(name)),
      path_(std::move(path)),
      self_(std::move(self)) {}

Staging::~Staging() {
  // The lock (on self_) is held until everything is gone.
  if (parent_.valid()) RemoveStagingDir(parent_.get(), self_.get(), name_, path_);
}

std::string Staging::TreeDir() const { return PathThroughFd(self_.get(), path_) + "/" + kTree; }
std::string Staging::DownloadDir() const { return PathThroughFd(self_.get(), path_) + "/" + kDownload; }

Status Staging::PutInPlace(Journal journal) {
  struct stat tree {};
  if (::fstatat(self_.get(), kTree, &tree, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::ErrnoStatus("stat", path_ + "/" + kTree, errno);
  }
  journal.target = target_name_;
  journal.placed = DirId{tree.st_dev, tree.st_ino};
  VEX_RETURN_IF_ERROR(WriteJournal(self_.get(), journal));
  return replace();
}

Status Staging::TakeAway(Journal journal) {
  journal.target = target_name_;
  journal.placed.reset();
  VEX_RETURN_IF_ERROR(WriteJournal(self_.get(), journal));
  if (::renameat(parent_.get(), target_name_.c_str(), self_.get(), kPrevious) != 0) {
    return base::ErrnoStatus("rename", target_, errno);
  }
  committed_ = Committed::kTakenAway;
  return Status::OK();
}

void Staging::Done() {
  DropJournal(self_.get());
  committed_ = Committed::kNothing;
}

Status Staging::replace() {
  struct stat st {};
  if (::fstatat(parent_.get(), target_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exchange();
  if (errno != ENOENT) return base::ErrnoStatus("stat", target_, errno);
  int rc = ::renameat2(self_.get(), kTree, parent_.get(), target_name_.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && renameUnsupported(errno))
    rc = ::renameat(self_.get(), kTree, parent_.get(), target_name_.c_str());
  if (rc != 0) return base::ErrnoStatus("rename", target_, errno);
  committed_ = Committed::kFresh;
  return Status::OK();
}

// Swaps the staged tree and what is at the target in one step where the file
// system can; else moves the old one aside first and back on failure.
Status Staging::exchange() {
  if (::renameat2(self_.get(), kTree, parent_.get(), target_name_.c_str(), RENAME_EXCHANGE) == 0) {
    committed_ = Committed::kExchanged;
    return Status::OK();
  }
  const int err = errno;
  if (!renameUnsupported(err)) return base::ErrnoStatus("rename", target_, err);
  if (::renameat(parent_.get(), target_name_.c_str(), self_.get(), kPrevious) != 0) {
    return base::ErrnoStatus("rename", target_, errno);
  }
  if (::renameat(self_.get(), kTree, parent_.get(), target_name_.c_str()) != 0) {
    const int moved_err = errno;
    ::renameat(self_.get(), kPrevious, parent_.get(), target_name_.c_str());
    return base::ErrnoStatus("rename", target_, moved_err);
  }
  committed_ = Committed::kMovedAside;
  return Status::OK();
}

Status Staging::Rollback() {
  int rc = 0;
  switch (committed_) {
    case Committed::kNothing: return Status::OK();
    case Committed::kFresh: rc = ::renameat(parent_.get(), target_name_.c_str(), self_.get(), kTree); break;
    case Committed::kExchanged:
      rc = ::renameat2(self_.get(), kTree, parent_.get(), target_name_.c_str(), RENAME_EXCHANGE);
      break;
    case Committed::kMovedAside:
      rc = ::renameat(parent_.get(), target_name_.c_str(), self_.get(), kTree);
      if (rc == 0) rc = ::renameat(self_.get(), kPrevious, parent_.get(), target_name_.c_str());
      break;
    case Committed::kTakenAway:
      rc = ::renameat(self_.get(), kPrevious, parent_.get(), target_name_.c_str());
      break;
  }
  if (rc != 0) return base::ErrnoStatus("rename", target_, errno);
  Done();
  return Status::OK();
}

Status Staging::CarryOver(const std::vector<std::string>& paths, const registry::Context& ctx, size_t* files,
                          std::vector<std::string>* taken) {
  *files = 0;
  if (paths.empty()) return Status::OK();
  UniqueFd old(
      ::openat(parent_.get(), target_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!old.valid()) {
    auto opened = base::OpenDirAt(parent_.get(), target_name_, "open", target_);
    return opened.ok() ? Status::Internal("open " + target_ + ": changed while opened") : opened.status();
  }
  auto tree = base::OpenDirAt(self_.get(), kTree, "open", path_ + "/" + kTree);
  if (!tree.ok()) return tree.status();
  for (const std::string& path : paths) {
    if (ctx.IsCancelled()) return cancelled();
    VEX_RETURN_IF_ERROR(carryOne(old.get(), tree->get(), path, ctx, files, taken));
  }
  return Status::OK();
}

// Brings one entry (and the directories on its way) into the staged tree.
Status Staging::carryOne(int old_root, int new_root, const std::string& path, const registry::Context& ctx,
                         size_t* files, std::vector<std::string>* taken) {
  std::vector<std::string> elems;
  for (const std::string& e : base::Split(path, '/')) {
    if (!e.empty()) elems.push_back(e);
  }
  if (elems.empty()) return Status::OK();
  base::DirChain olds(old_root, target_, /*create=*/false);
  base::DirChain news(new_root, path_ + "/" + kTree, /*create=*/false);
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    const std::string& e = elems[i];
    struct stat nst {};
    if (::fstatat(news.Current(), e.c_str(), &nst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return base::ErrnoStatus("stat", news.Shown(e), errno);
      if (::mkdirat(news.Current(), e.c_str(), 0755) != 0)
        return base::ErrnoStatus("mkdir", news.Shown(e), errno);
    } else if (!S_ISDIR(nst.st_mode)) {
      taken->push_back(path);  // the new version has a file where the path goes through
      return Status::OK();
    }
    VEX_RETURN_IF_ERROR(olds.Push(e));
    VEX_RETURN_IF_ERROR(news.Push(e));
  }
  const std::string& name = elems.back();
  struct stat nst {};
  if (::fstatat(news.Current(), name.c_str(), &nst, AT_SYMLINK_NOFOLLOW) == 0) {
    taken->push_back(path);
    return Status::OK();
  }
  if (errno != ENOENT) return base::ErrnoStatus("stat", news.Shown(name), errno);
  struct stat ost {};
  if (::fstatat(olds.Current(), name.c_str(), &ost, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::ErrnoStatus("stat", olds.Shown(name), errno);
  }
  if (!S_ISDIR(ost.st_mode)) {
    ++*files;
    if (::linkat(olds.Current(), name.c_str(), news.Current(), name.c_str(), 0) == 0) return Status::OK();
    return copyEntry(olds.Current(), news.Current(), name, ost, olds.Shown(name));
  }
  // Made writable for now; it gets the old directory's mode when filled.
  if (::mkdirat(news.Current(), name.c_str(), 0700) != 0)
    return base::ErrnoStatus("mkdir", news.Shown(name), errno);
  VEX_RETURN_IF_ERROR(olds.Push(name));
  VEX_RETURN_IF_ERROR(news.Push(name));
  VEX_RETURN_IF_ERROR(linkMissing(olds.Current(), news.Current(), ctx, files));
  if (::fchmod(news.Current(), ost.st_mode & 07777) != 0)
    return base::ErrnoStatus("chmod", news.Shown(), errno);
  return Status::OK();
}

// Walks the old tree without recursion (depth is the tree's business) and
// brings into the new tree every entry it lacks. Where the new tree has an
// entry of the same name, the new one wins; a directory on both sides is
// merged in turn.
Status Staging::linkMissing(int old_root, int new_root, const registry::Context& ctx, size_t* files) {
  base::DirChain olds(old_root, target_, /*create=*/false);
  base::DirChain news(new_root, path_ + "/" + kTree, /*create=*/false);
  struct Frame {
    std::vector<base::DirEntry> entries;
    size_t next = 0;
    std::optional<mode_t> restore;  // mode for a directory made here, set once it is filled
  };
  std::vector<Frame> stack;
  auto top = base::ListDirAt(old_root, target_);
  if (!top.ok()) return top.status();
  stack.push_back(Frame{std::move(*top), 0, std::nullopt});
  while (!stack.empty()) {
    if (ctx.IsCancelled()) return cancelled();
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      if (frame.restore && ::fchmod(news.Current(), *frame.restore) != 0) {
        return base::ErrnoStatus("chmod", news.Shown(), errno);
      }
      stack.pop_back();
      if (stack.empty()) break;
      VEX_RETURN_IF_ERROR(olds.Pop());
      VEX_RETURN_IF_ERROR(news.Pop());
      continue;
    }
    const std::string name = frame.entries[frame.next++].name;
    struct stat ost {};
    // An entry that vanished since the listing means another hand is
    // changing the installation: merging on would lose it.
    if (::fstatat(olds.Current(), name.c_str(), &ost, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::ErrnoStatus("stat", olds.Shown(name), errno);
    }
    struct stat nst {};
    const bool in_new = ::fstatat(news.Current(), name.c_str(), &nst, AT_SYMLINK_NOFOLLOW) == 0;
    if (!in_new && errno != ENOENT) return base::ErrnoStatus("stat", news.Shown(name), errno);
    std::optional<mode_t> restore;
    if (in_new) {
      if (!S_ISDIR(ost.st_mode) || !S_ISDIR(nst.st_mode)) continue;
    } else if (S_ISDIR(ost.st_mode)) {
      // Made writable for now; it gets the old directory's mode when filled.
      if (::mkdirat(news.Current(), name.c_str(), 0700) != 0)
        return base::ErrnoStatus("mkdir", news.Shown(name), errno);
      restore = ost.st_mode & 07777;
    } else {
      ++*files;
      if (::linkat(olds.Current(), name.c_str(), news.Current(), name.c_str(), 0) == 0) continue;
      VEX_RETURN_IF_ERROR(copyEntry(olds.Current(), news.Current(), name, ost, olds.Shown(name)));
      continue;
    }
    VEX_RETURN_IF_ERROR(olds.Push(name));
    VEX_RETURN_IF_ERROR(news.Push(name));
    auto listed = olds.List();
    if (!listed.ok()) return listed.status();
    stack.push_back(Frame{std::move(*listed), 0, restore});
  }
  return Status::OK();
}

}  // namespace vex::project
