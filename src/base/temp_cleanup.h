// ScopedTempFile: a temporary file that goes away with its owner, also when
// the process dies.
//
// Where the temporary directory's file system supports it, the file is
// created without a name (O_TMPFILE): nothing is ever visible in the
// directory, and the kernel frees the file when its descriptor closes, even
// after SIGKILL. Its contents are then read through path(), the descriptor's
// /proc/self/fd entry, which opens the same file again. Elsewhere the file
// is a named one, "<TMPDIR or /tmp>/<prefix><random><suffix>", mode 0600,
// removed by the destructor and also when the process is ended by SIGINT,
// SIGTERM, SIGHUP or SIGQUIT while it exists (the handler unlinks every
// registered path, then lets the signal take its usual course).
//
// Registration is lock-free and async-signal-safe to read; a fixed number of
// named files can be registered at once (more still work, without the signal
// guarantee). Each object is owned by one thread; path() may be opened from
// any thread while the object lives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace vex::base {

class ScopedTempFile {
 public:
  // An unnamed file in the temporary directory, or a named one (mode 0600)
  // where the file system cannot make unnamed files.
  static base::Result<ScopedTempFile> Create(std::string_view prefix, std::string_view suffix);
  // Always the named form.
  static base::Result<ScopedTempFile> CreateNamed(std::string_view prefix, std::string_view suffix);

  ScopedTempFile(ScopedTempFile&& other) noexcept;
  ScopedTempFile& operator=(ScopedTempFile&&) = delete;
  ScopedTempFile(const ScopedTempFile&) = delete;
  ScopedTempFile& operator=(const ScopedTempFile&) = delete;
  ~ScopedTempFile();

  // Where to open the file for reading: the named file, or
  // /proc/self/fd/<n> for an unnamed one.
  const std::string& path() const { return path_; }
  // The descriptor to write through.
  int fd() const;
  bool named() const { return file_.has_value(); }
  // Ends writing. A named file's descriptor is closed (a delayed write error
  // shows here); an unnamed file keeps its descriptor, which is what keeps
  // the file alive.
  base::Status DoneWriting();
  // Removes the file now (idempotent).
  void Remove();

 private:
  ScopedTempFile(base::TempFile file, int slot);
  explicit ScopedTempFile(base::UniqueFd unnamed);

  std::optional<base::TempFile> file_;  // the named form
  base::UniqueFd fd_;                   // the unnamed form
  std::string path_;
  int slot_ = -1;  // registration slot of a named file, -1 when none
};

}  // namespace vex::base
