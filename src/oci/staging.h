// Staging: where an installation is built before it takes its place, so
// that an install or update happens completely or not at all.
//
// The staging directory lies beside the installation (same file system, so
// every move is a rename), hidden and private (".vex-skill-staging-XXXXXX",
// mode 0700) and locked with flock for as long as its owner lives. The pull
// downloads into DownloadDir() and extracts into TreeDir(); Replace or Merge
// then puts the tree at the installation path with one rename, moving what
// was there into the staging directory; the owner's destructor removes the
// staging directory with all it holds. Until then Rollback puts the previous
// installation back. A staging directory whose owner was killed (its lock is
// free) is removed by the next Create beside it.
//
// Nothing here follows a symbolic link at the installation path or below it.
// One object is used by one thread.
#pragma once

#include <memory>
#include <string>

#include "base/files.h"
#include "base/status.h"
#include "registry/types.h"

namespace vex::oci {

class Staging {
 public:
  // A staging directory for the installation at `target`, whose parent
  // directory must exist.
  static base::Result<std::unique_ptr<Staging>> Create(const std::string& target);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const std::string& path() const { return path_; }
  std::string TreeDir() const { return path_ + "/tree"; }
  std::string DownloadDir() const { return path_ + "/download"; }

  // Puts the staged tree at the target; whatever is there (a directory, a
  // file or a symbolic link, never followed) goes with the staging directory.
  base::Status Replace();
  // Puts at the target the staged tree merged with the directory already
  // there: files of the staged tree win, and everything else of the old tree
  // is kept (linked in, so files keep their identity and modes; copied where
  // a link is not allowed). The old tree is not changed until one rename
  // swaps the two. A target that does not exist is simply Replaced. Stops
  // when ctx is cancelled.
  base::Status Merge(const registry::Context& ctx);
  // Undoes the last Replace or Merge.
  base::Status Rollback();

 private:
  enum class Committed { kNothing, kFresh, kExchanged, kMovedAside };
  Staging(std::string target, std::string name, std::string path, base::UniqueFd self);
  static base::Result<std::unique_ptr<Staging>> makeStaging(const std::string& target, int parent,
                                                            const std::string& parent_path);
  base::Status exchange();
  base::Status linkMissing(int old_root, int new_root, const registry::Context& ctx);

  std::string target_;       // the installation path, for messages
  std::string target_name_;  // its last element, in parent_
  base::UniqueFd parent_;    // the directory that holds the target and the staging directory
  std::string name_;         // the staging directory's name in parent_
  std::string path_;         // its path, for the pull and messages
  base::UniqueFd self_;      // open (and flock'ed) staging directory
  Committed committed_ = Committed::kNothing;
};

}  // namespace vex::oci
