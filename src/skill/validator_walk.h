// Internal helpers of the validator: the one directory walk that the
// sensitive-file scan and the size estimate share, and the sensitive-name
// matcher.
//
// Stateless functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::skill::internal {

// One entry met by the walk, examined without following links.
struct WalkEntry {
  const std::string& path;  // source dir joined with the relative path
  const std::string& rel;   // relative to the root; "." for the root itself
  std::string_view name;    // last component
  bool is_dir;
  int64_t size;  // lstat size, meaningful for non-directories
};

using WalkVisitor = std::function<void(const WalkEntry&)>;

// Visits the root, then each directory's entries in byte-wise name order,
// each directory before its contents. Links are never followed (the root
// included) and directories named ".git" are skipped whole. The first entry
// that cannot be examined or directory that cannot be listed ends the walk
// with that cause.
base::Status WalkSkillTree(const std::string& root, const WalkVisitor& visit);

// Whether an entry with this name and relative path looks like a secret.
bool IsSensitiveEntry(std::string_view name, std::string_view rel);
// Glob where '*' matches any run of characters (a leading dot included) and
// every other character matches itself.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace vex::skill::internal
