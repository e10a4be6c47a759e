// Lexical path helpers, and directory creation. Only MakeDirs, MkdirAll and
// AbsolutePath touch the file system. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vex::base {

// The shortest lexically equal path: drops "." elements and repeated or
// trailing "/", resolves ".." against the preceding element; "" becomes ".".
std::string CleanPath(std::string_view path);
// `a` and `b` joined with one "/" and cleaned; an empty element is skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of `path` ("." when it has none).
std::string ParentDir(std::string_view path);
// The last element, trailing slashes ignored: "." for an empty path, "/" for
// the root.
std::string BaseName(std::string_view path);

// Creates `dir` and any missing parent with `mode` (before the umask); an
// existing directory is fine.
Status MkdirAll(const std::string& dir, mode_t mode);
// MkdirAll that also tells which directories it made, outermost first, so a
// caller that fails later can take them away again.
Status MakeDirs(const std::string& dir, mode_t mode, std::vector<std::string>* made);

// The working directory by the name the user's shell knows it: $PWD when it
// names the current directory (so a directory reached through a symbolic
// link is reported under that path), else the kernel's resolved path.
Result<std::string> WorkingDir();
// `path` made absolute against WorkingDir() and cleaned.
Result<std::string> AbsolutePath(const std::string& path);

}  // namespace vex::base
