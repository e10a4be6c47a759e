// ScopedTempFile: a temporary file that is removed when its owner goes away
// and also when the process is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT
// while it exists (the handler unlinks every registered path, then lets the
// signal take its usual course).
//
// Registration is lock-free and async-signal-safe to read; a fixed number of
// files can be registered at once (more still work, without the signal
// guarantee). Each object is owned by one thread.
#pragma once

#include <string>

#include "base/files.h"

namespace vex::oci {

class ScopedTempFile {
 public:
  // Creates "<TMPDIR or /tmp>/<prefix><random><suffix>" exclusively, mode 0600.
  static base::Result<ScopedTempFile> Create(std::string_view prefix, std::string_view suffix);

  ScopedTempFile(ScopedTempFile&& other) noexcept;
  ScopedTempFile& operator=(ScopedTempFile&&) = delete;
  ScopedTempFile(const ScopedTempFile&) = delete;
  ScopedTempFile& operator=(const ScopedTempFile&) = delete;
  ~ScopedTempFile();

  const std::string& path() const { return file_.path(); }
  int fd() const { return file_.fd(); }
  base::Status CloseFd() { return file_.CloseFd(); }
  // Removes the file now (idempotent).
  void Remove();

 private:
  ScopedTempFile(base::TempFile file, int slot) : file_(std::move(file)), slot_(slot) {}
  base::TempFile file_;
  int slot_ = -1;  // registration slot, -1 when none
};

}  // namespace vex::oci
