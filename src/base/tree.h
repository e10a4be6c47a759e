// Descriptor-relative operations on directory trees that a hostile or
// pathological tree cannot turn against the caller:
//  - no symbolic link below the starting directory is ever followed;
//  - descriptors and stack stay bounded however deep the tree is (a tree of
//    300,000 levels is handled like one of three);
//  - the cost grows with the number of entries, not with entries times depth.
//
// Paths shown in errors are for people only; every operation works on
// descriptors. Objects here are used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/status.h"

namespace vex::base {

// Opens the directory `name` in the directory `at` without following a
// symbolic link. A link or a non-directory there reads
// "<op> <shown>: is a symbolic link, not followed" or
// "<op> <shown>: not a directory".
Result<UniqueFd> OpenDirAt(int at, const std::string& name, std::string_view op, std::string_view shown);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG, DT_LNK, ... or DT_UNKNOWN
};

// The entries of an open directory (not "." or ".."), in no particular order.
// The descriptor's own position is left alone.
Result<std::vector<DirEntry>> ListDirAt(int dir_fd, std::string_view shown);

// Removes `name` in the directory `parent` with everything below it. A
// symbolic link is removed, never followed; a missing entry is not an error.
// Uses two descriptors whatever the depth: subdirectories are moved up into
// the top directory and emptied from there. Errors read "remove <shown>: ...".
Status RemoveTreeAt(int parent, const std::string& name, std::string_view shown);
// The same for a path; its last element is never followed.
Status RemoveTree(const std::string& path);

// The directories along one path below a root, opened one element at a time
// with O_NOFOLLOW and kept open, so that moving to a nearby path (the next
// entry of an archive, a sibling during a walk) costs only the elements that
// differ. At most kMaxOpen descriptors are held: the shallower ones are
// closed, and reached again when needed through ".." of the level below,
// checked against the device and inode recorded when the level was first
// opened.
class DirChain {
 public:
  static constexpr size_t kMaxOpen = 64;

  // root_fd stays owned by the caller and must outlive the chain; shown is the
  // root's path for messages. With create, missing directories are made
  // (0755 before the umask).
  DirChain(int root_fd, std::string shown, bool create);
  DirChain(const DirChain&) = delete;
  DirChain& operator=(const DirChain&) = delete;

  // Moves to the directory at `elems` below the root and returns its
  // descriptor, valid until the chain next moves. Errors name the element's
  // path: "mkdir <path>: ...", "open <path>: ...".
  Result<int> Open(const std::vector<std::string_view>& elems);
  // One level down, into `name` of the current directory.
  Status Push(std::string_view name);
  // One level up. The root stays.
  Status Pop();
  // The current directory's descriptor.
  int Current() const;
  // The entries of the current directory (see ListDirAt).
  Result<std::vector<DirEntry>> List() const;
  size_t Depth() const { return levels_.size(); }
  // The path of the current directory for messages, with `leaf` appended when given.
  std::string Shown(std::string_view leaf = {}) const;

 private:
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    UniqueFd fd;  // invalid once closed to respect kMaxOpen
  };
  void closeShallowest();

  int root_fd_;
  std::string shown_;
  bool create_;
  std::vector<Level> levels_;
  size_t open_ = 0;    // valid descriptors among levels_
  size_t lowest_ = 0;  // levels below this index are all closed
};

}  // namespace vex::base
