// File-system helpers: whole-file reads, atomic replacement, RAII owners of
// file descriptors and temporary files. Every handle here closes or removes
// what it owns in its destructor, on every path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::base {

// errno as text: strerror's wording with a lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int err);
// A Status of the right kind for an errno value: ENOENT -> kNotFound, else kIO.
// Reads "<op> <path>: <strerror>".
Status ErrnoStatus(std::string_view op, std::string_view path, int err);

// A path holding a NUL byte would be cut short at the system call and name
// another file: every helper here refuses one with
// "<op> <quoted path>: invalid argument" before touching the file system.
Status CheckPathArg(std::string_view op, std::string_view path);

Result<std::string> ReadFile(const std::string& path);

// Reads a file that must be a regular file of at most max_bytes, without
// ever blocking on a FIFO or device: "read <path>: not a regular file",
// "read <path>: file larger than <max_bytes> bytes".
Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes);
// The same for the entry `name` of the directory dir_fd, where a symbolic
// link is never followed: "open <shown>: a symbolic link, not followed".
// Messages name the file as `shown`.
Result<std::string> ReadRegularFileAt(int dir_fd, const std::string& name, const std::string& shown,
                                      int64_t max_bytes);

// Where `path` leads when its last element is a symbolic link (followed
// again while the target is one, at most 40 times); `path` itself otherwise,
// also when it does not exist. Relative targets are taken against the
// link's directory.
Result<std::string> FollowLinks(const std::string& path);

// Replaces `path` atomically: writes a temporary file beside it, flushes it to
// disk, then renames it over `path`. An existing file keeps its permission
// bits; a new one gets `mode` (before the umask). When `path` is a symbolic
// link, the file it leads to is replaced and the link stays.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// A random number below 10^10 for unique file names; not for secrets.
uint64_t RandomNumber();

// The system temporary directory: $TMPDIR when set and non-empty, else /tmp.
std::string TempDirPath();

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now; returns the close error, if any.
  Status Close();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A file created exclusively in a directory with a random name
// (prefix + random decimal + suffix, mode 0600), removed by the destructor
// unless Keep() was called.
class TempFile {
 public:
  // `mode` is applied through open(2), so the process umask still narrows it.
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                 mode_t mode = 0600);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  Status CloseFd() { return fd_.Close(); }
  // Removes the file now (idempotent).
  void Remove();
  // Gives up ownership: the file stays.
  void Keep() { path_.clear(); }

 private:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// A temporary directory removed with everything below it by the destructor.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Holds an exclusive flock on a directory for its lifetime: the lock of the
// files in it that are replaced by rename (the lock file, the installation
// record), which cannot carry a lock themselves. Two holders in one process
// exclude each other as two processes do.
class DirLock {
 public:
  // Waits for the lock; an interrupt (SIGINT, SIGTERM) ends the wait with
  // kind kCancelled. Polled, because the signal may reach another thread
  // than the one waiting.
  static Result<DirLock> Acquire(const std::string& dir);
  // Closing the descriptor releases the lock.

 private:
  explicit DirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Writes all bytes to fd, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

}  // namespace vex::base
