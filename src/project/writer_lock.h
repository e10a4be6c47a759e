// One writer per installation: install, update, remove and restore hold the
// lock of an installation path from the moment they look at it until its
// lock-file entry is written, so two runs on one skill never interleave
// (two updates at once used to merge against a tree the other was removing).
//
// The locks are byte ranges (open file description locks, released by the
// kernel when their holder dies) of one file in the working directory,
// ".vex-skill.lock", a byte per installation path (hashed; two paths that
// share a byte merely wait for each other). The file exists only while a
// run holds or waits for a lock: the last holder to leave removes it.
//
// A WriterLock is used by one thread; several in one process (restore's
// parallel installations) exclude each other like those of two processes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/status.h"
#include "registry/types.h"

namespace vex::project {

inline constexpr char kWriterLockFile[] = ".vex-skill.lock";

class WriterLock {
 public:
  // The key of an installation path: the path made absolute against the
  // working directory as the kernel resolves it.
  static base::Result<std::string> KeyOf(const std::string& install_path);

  // Waits for the lock of `key`. After a second of waiting, on_long_wait is
  // called once (to tell the user what the run waits for). A cancelled ctx
  // (SIGINT, SIGTERM) ends the wait with kind kCancelled.
  static base::Result<WriterLock> Acquire(const std::string& key, const registry::Context& ctx,
                                          const std::function<void()>& on_long_wait);
  // The lock of `key` when nobody holds it, else nullopt.
  static base::Result<std::optional<WriterLock>> TryAcquire(const std::string& key);

  // Removes the lock file when no run holds a lock in it: a run killed
  // while holding one leaves it behind.
  static void RemoveUnused();

  WriterLock(WriterLock&& other) noexcept = default;
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

  const std::string& key() const { return key_; }

 private:
  WriterLock(std::string key, base::UniqueFd fd) : key_(std::move(key)), fd_(std::move(fd)) {}
  static base::Result<std::optional<WriterLock>> attempt(const std::string& key);
  void release();

  std::string key_;
  base::UniqueFd fd_;  // the lock file, holding our byte
};

}  // namespace vex::project
