// Directory listings by path and the one recursive walk over a tree on
// disk, shared by the validator and the packer so that both see the same
// entries in the same order and skip the same directories.
//
// The walk never follows a symbolic link: every entry is examined with
// lstat, and a link is reported as a link. Stateless; thread-safe.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vex::base {

// Owns a DIR*; closedir when it goes.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The names in `dir` (not "." or ".."), sorted byte-wise. Errors read
// "open <dir>: ..." or "readdirent <dir>: ...".
Result<std::vector<std::string>> ListDirSorted(const std::string& dir);

// One entry met by WalkTree.
struct TreeEntry {
  const std::string& path;  // the root, "/", then rel; the root alone for the root
  const std::string& rel;   // relative to the root; "." for the root itself
  std::string_view name;    // the last element
  const struct stat& st;    // from lstat
};

struct TreeWalkOptions {
  // Visit the root itself first (with rel "."); otherwise only what is below it.
  bool visit_root = false;
  // Directories with this name, the root included, are neither visited nor
  // listed: a repository's own data is not part of the tree, and an
  // unreadable one is no reason to fail.
  std::string_view skip_dir = ".git";
  // Entries for which this answers true are neither visited nor, when they
  // are directories, entered (the root is never asked about).
  std::function<bool(const TreeEntry&)> leave_out;
};

// Visits the entries below `root` (a directory) in byte-wise name order,
// each directory before its contents. A visitor error, an entry that cannot
// be examined or a directory that cannot be listed ends the walk with that
// status ("lstat <path>: ...", "open <path>: ...", "readdirent <path>: ...").
using TreeVisitor = std::function<Status(const TreeEntry&)>;
Status WalkTree(const std::string& root, const TreeWalkOptions& options, const TreeVisitor& visit);

}  // namespace vex::base
