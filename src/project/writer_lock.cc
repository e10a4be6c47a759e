#include "project/writer_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#include "base/path.h"

namespace vex::project {

namespace {

// The byte of a key: FNV-1a, kept well inside off_t.
off_t byteOf(const std::string& key) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<off_t>(h >> 2);
}

bool setLock(int fd, short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The lock file, created when missing. It is only ever locked, never
// written; a committed link or special file in its place is refused.
base::Result<base::UniqueFd> openLockFile() {
  base::UniqueFd fd(::open(kWriterLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) {
      return base::Status::Invalid(std::string("open ") + kWriterLockFile +
                                   ": is a symbolic link, not followed");
    }
    return base::ErrnoStatus("open", kWriterLockFile, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoStatus("stat", kWriterLockFile, errno);
  if (!S_ISREG(st.st_mode)) {
    return base::Status::Invalid(std::string("open ") + kWriterLockFile + ": not a regular file");
  }
  return fd;
}

// Whether the file named kWriterLockFile is still the one open as fd: the
// last holder removes it, and a lock taken on a removed file guards nothing.
bool stillNamed(int fd) {
  struct stat open_st {
  }, named{};
  if (::fstat(fd, &open_st) != 0) return false;
  if (::fstatat(AT_FDCWD, kWriterLockFile, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return open_st.st_dev == named.st_dev && open_st.st_ino == named.st_ino;
}

}  // namespace

base::Result<std::string> WriterLock::KeyOf(const std::string& install_path) {
  VEX_RETURN_IF_ERROR(base::CheckPathArg("open", install_path));
  if (!install_path.empty() && install_path[0] == '/') return base::CleanPath(install_path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::ErrnoStatus("getwd", "", errno);
  return base::JoinPath(cwd, install_path);
}

base::Result<std::optional<WriterLock>> WriterLock::attempt(const std::string& key) {
  for (;;) {
    auto fd = openLockFile();
    if (!fd.ok()) return fd.status();
    if (!setLock(fd->get(), F_WRLCK, byteOf(key), 1)) {
      if (errno == EAGAIN || errno == EACCES) return std::optional<WriterLock>();
      return base::ErrnoStatus("lock", kWriterLockFile, errno);
    }
    if (stillNamed(fd->get())) return std::optional<WriterLock>(WriterLock(key, std::move(*fd)));
    // Removed by its last holder while we opened it: take the new one.
  }
}

base::Result<std::optional<WriterLock>> WriterLock::TryAcquire(const std::string& key) {
  return attempt(key);
}

base::Result<WriterLock> WriterLock::Acquire(const std::string& key, const registry::Context& ctx,
                                             const std::function<void()>& on_long_wait) {
  using Clock = std::chrono::steady_clock;
  const auto tell_after = Clock::now() + std::chrono::seconds(1);
  bool told = false;
  for (;;) {
    auto lock = attempt(key);
    if (!lock.ok()) return lock.status();
    if (*lock) return std::move(**lock);
    if (ctx.IsCancelled()) return base::Status::Error(base::ErrorKind::kCancelled, "context canceled");
    if (!told && Clock::now() >= tell_after) {
      told = true;
      if (on_long_wait) on_long_wait();
    }
    // Polled: a signal must be able to end the wait, and the holder's
    // release must be seen without the holder telling anyone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void WriterLock::RemoveUnused() {
  base::UniqueFd fd(::open(kWriterLockFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    WriterLock("", std::move(fd)).release();
}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

WriterLock::~WriterLock() { release(); }

void WriterLock::release() {
  if (!fd_.valid()) return;
  // The whole file can be had only when no other run holds a byte of it:
  // then nobody needs it, and it goes. (One that opened it but has not
  // locked yet finds it gone afterwards and makes a new one.)
  struct stat st {};
  if (setLock(fd_.get(), F_WRLCK, 0, 0) && stillNamed(fd_.get()) && ::fstat(fd_.get(), &st) == 0 &&
      st.st_size == 0 && st.st_nlink == 1) {
    ::unlinkat(AT_FDCWD, kWriterLockFile, 0);
  }
  fd_.reset();
}

}  // namespace vex::project
