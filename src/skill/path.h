// Lexical path helpers for the lock file and installation paths. They never
// touch the file system except MkdirAll. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::skill {

// The shortest lexically equal path: drops "." elements and repeated or
// trailing "/", resolves ".." against the preceding element; "" becomes ".".
std::string CleanPath(std::string_view path);
// `a` and `b` joined with one "/" and cleaned; an empty element is skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of `path` ("." when it has none).
std::string ParentDir(std::string_view path);
// Creates `dir` and any missing parent with `mode` (before the umask); an
// existing directory is fine.
base::Status MkdirAll(const std::string& dir, mode_t mode);

}  // namespace vex::skill
