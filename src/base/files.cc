#include "base/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "base/interrupt.h"
#include "base/strings.h"
#include "base/tree.h"

namespace vex::base {

std::string ErrnoText(int err) {
  // The C library's wording with a lower-case first letter, the form the
  // tool's messages use ("open x: no such file or directory").
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Status ErrnoStatus(std::string_view op, std::string_view path, int err) {
  std::string msg = std::string(op) + " " + std::string(path) + ": " + ErrnoText(err);
  return Status::Error(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO, std::move(msg));
}

Status CheckPathArg(std::string_view op, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return Status::OK();
  return Status::Invalid(std::string(op) + " " + Quote(path) + ": invalid argument");
}

namespace {

// Reads fd to its end; more than max_bytes fails with `too_large`.
Result<std::string> ReadAllFrom(int fd, const std::string& path, int64_t max_bytes,
                                const std::string& too_large) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > max_bytes) return Status::IOError(too_large);
  }
  return data;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  VEX_RETURN_IF_ERROR(CheckPathArg("open", path));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus("open", path, errno);
  return ReadAllFrom(fd.get(), path, INT64_MAX, "");
}

namespace {

// The regular file fd has open, at most max_bytes of it; `shown` names it.
Result<std::string> ReadOpenRegularFile(int fd, const std::string& shown, int64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoStatus("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return Status::IOError("read " + shown + ": not a regular file");
  const std::string too_large =
      "read " + shown + ": file larger than " + std::to_string(max_bytes) + " bytes";
  if (st.st_size > max_bytes) return Status::IOError(too_large);
  // Checked while reading too: the file may grow after fstat.
  return ReadAllFrom(fd, shown, max_bytes, too_large);
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes) {
  VEX_RETURN_IF_ERROR(CheckPathArg("open", path));
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus("open", path, errno);
  return ReadOpenRegularFile(fd.get(), path, max_bytes);
}

Result<std::string> ReadRegularFileAt(int dir_fd, const std::string& name, const std::string& shown,
                                      int64_t max_bytes) {
  VEX_RETURN_IF_ERROR(CheckPathArg("open", name));
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return Status::IOError("open " + shown + ": a symbolic link, not followed");
    return ErrnoStatus("open", shown, errno);
  }
  return ReadOpenRegularFile(fd.get(), shown, max_bytes);
}

Result<std::string> FollowLinks(const std::string& path) {
  VEX_RETURN_IF_ERROR(CheckPathArg("readlink", path));
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return ErrnoStatus("readlink", current, errno);
    target.resize(static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') {
      std::filesystem::path dir = std::filesystem::path(current).parent_path();
      if (!dir.empty()) target = (dir / target).string();
    }
    current = target;
  }
  return ErrnoStatus("readlink", path, ELOOP);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::IOError("write: " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close() {
  if (fd_ < 0) return Status::OK();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Status::IOError("close: " + ErrnoText(errno));
  return Status::OK();
}

uint64_t RandomNumber() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return rng() % 10000000000ULL;
}

std::string TempDirPath() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Status WriteFileAtomic(const std::string& link_or_path, std::string_view data, mode_t mode) {
  auto followed = FollowLinks(link_or_path);
  if (!followed.ok()) return followed.status();
  const std::string& path = *followed;
  std::filesystem::path target(path);
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  struct stat st {};
  mode_t final_mode = mode;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) final_mode = st.st_mode & 07777;

  // A new file gets `mode` narrowed by the umask, exactly as open(2) would
  // give it; a replaced file keeps the bits it had.
  std::string prefix = ".";  // built in steps: GCC 12 misreports -Wrestrict on a chained +
  prefix += target.filename().string();
  prefix += ".tmp-";
  auto tmp = TempFile::Create(dir, prefix, "", mode);
  if (!tmp.ok()) return tmp.status();
  if (exists && ::fchmod(tmp->fd(), final_mode) != 0) return ErrnoStatus("chmod", tmp->path(), errno);
  VEX_RETURN_IF_ERROR(WriteAll(tmp->fd(), data));
  if (::fsync(tmp->fd()) != 0) return ErrnoStatus("sync", tmp->path(), errno);
  VEX_RETURN_IF_ERROR(tmp->CloseFd());
  if (::rename(tmp->path().c_str(), path.c_str()) != 0) return ErrnoStatus("rename", tmp->path(), errno);
  tmp->Keep();
  return Status::OK();
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                  mode_t mode) {
  VEX_RETURN_IF_ERROR(CheckPathArg("open", dir));
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + std::to_string(RandomNumber()) + std::string(suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile(path, UniqueFd(fd));
    if (errno != EEXIST) return Status::IOError("open " + path + ": " + ErrnoText(errno));
  }
  return Status::IOError("open " + dir + "/" + std::string(prefix) + "*: too many attempts");
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

TempFile::~TempFile() { Remove(); }

void TempFile::Remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<TempDir> TempDir::Create(std::string_view prefix) {
  std::string templ = TempDirPath() + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr)
    return Status::IOError("mkdtemp " + templ + ": " + ErrnoText(errno));
  return TempDir(templ);
}

TempDir::~TempDir() {
  // RemoveTree makes read-only directories writable as it goes, and copes
  // with any depth.
  if (!path_.empty()) RemoveTree(path_);
}

Result<DirLock> DirLock::Acquire(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus("open", dir, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return ErrnoStatus("flock", dir, errno);
    if (InterruptScope::Interrupted()) {
      return Status::Error(ErrorKind::kCancelled, "interrupted while waiting for " + dir);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return DirLock(std::move(fd));
}

}  // namespace vex::base
