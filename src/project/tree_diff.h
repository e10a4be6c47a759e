// What an installed directory holds beyond, short of or unlike the layer it
// was installed from: the comparison that verify reports and restore decides
// by. The layer is read as extraction reads it (the same names, the same
// limits) and its file contents are hashed as they stream, so memory stays
// bounded by the number of entries, whatever the layer's size. The installed
// tree is walked through descriptors, no link followed.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "registry/types.h"

namespace vex::project {

struct TreeDiff {
  std::vector<std::string> modified;  // content differs, or a file is now a directory (or the reverse)
  std::vector<std::string> missing;   // in the layer, not on disk
  std::vector<std::string> added;     // on disk, not in the layer
  std::vector<std::string> mode;      // the execute bit differs
  std::vector<std::string> links;     // a symbolic link on disk (extraction makes none)

  bool Empty() const;
  // "modified: a, b; missing: c": each kind with its paths, at most
  // `max_paths` of each, then "and N more".
  std::string Summary(size_t max_paths = 5) const;
  // The same with at most `max_paths` paths in all, then "and N more".
  std::string Brief(size_t max_paths = 10) const;
};

// What the user did to an installed tree since it held a layer's files.
struct LocalChanges {
  // The layer's entries that are no longer as it made them: content or
  // type changed (modified), gone (missing), execute bit changed (mode),
  // or a symbolic link now (links). `added` stays empty.
  TreeDiff changed;
  // What the user added where the layer has nothing: files, symbolic links
  // and whole directories (ending in "/"), sorted.
  std::vector<std::string> added;
};

// Compares the layer file at layer_path with the installed directory `dir`
// (an open descriptor; `shown` is its path for messages). Paths are
// relative to the installation, directories end in "/".
base::Result<TreeDiff> CompareLayer(const std::string& layer_path, int dir, const std::string& shown,
                                    const registry::Context& ctx);

// Compares the installed directory `dir` with the layer at layer_path it
// was installed from, as an update needs it: which of the layer's entries
// the user changed, and what the user added beside them.
base::Result<LocalChanges> FindLocalChanges(const std::string& layer_path, int dir, const std::string& shown,
                                            const registry::Context& ctx);

}  // namespace vex::project
