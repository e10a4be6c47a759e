// Staging: where an installation is built before it takes its place, so
// that an install, update or removal happens completely or not at all.
//
// The staging directory lies in the base directory beside the installation
// (same file system, so every move is a rename), hidden and private
// (".vex-skill-staging-XXXXXX", mode 0700) and locked with flock for as long
// as its owner lives. The pull downloads into DownloadDir() and extracts
// into TreeDir(), paths that reach the staging directory through its open
// descriptor, never again through the directories on the way. PutInPlace
// first writes the transaction's journal, then puts the tree at the
// installation path with one rename, moving what was there into the
// staging directory; Rollback undoes that. Done() ends the transaction; the
// owner's destructor removes the staging directory with all it holds. A
// staging directory whose owner was killed (its lock is free) is finished
// or removed by the next run's sweep (sweep.h).
//
// Nothing here follows a symbolic link at the installation path or below it.
// One object is used by one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/status.h"
#include "project/base_dir.h"
#include "project/journal.h"
#include "registry/types.h"

namespace vex::project {

class Staging {
 public:
  // A staging directory in `base` for the installation named `target` there.
  static base::Result<std::unique_ptr<Staging>> Create(const BaseDir& base, const std::string& target);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const std::string& path() const { return path_; }
  std::string TreeDir() const;
  std::string DownloadDir() const;

  // Brings the entries at `paths` of the installed tree (relative, a
  // directory ending in "/") into the staged tree, whole directories with
  // all they hold: linked in, so files keep their identity and modes (copied
  // where a link is not allowed); the directories on the way are made where
  // the staged tree lacks them. The old tree is not changed. A path the
  // staged tree already holds, or cannot hold (an element on the way is a
  // file there), is not brought and goes into *taken. *files counts the
  // files and links brought. An entry of the old tree that vanishes
  // meanwhile fails the carry rather than being lost. Stops when ctx is
  // cancelled.
  base::Status CarryOver(const std::vector<std::string>& paths, const registry::Context& ctx, size_t* files,
                         std::vector<std::string>* taken);
  // Writes `journal` with the staged tree as what is placed, then puts the
  // staged tree at the target; whatever is there (a directory, a file or a
  // symbolic link, never followed) goes into the staging directory.
  base::Status PutInPlace(Journal journal);
  // Writes `journal` (nothing placed), then moves what is at the target
  // into the staging directory.
  base::Status TakeAway(Journal journal);
  // Undoes the last PutInPlace or TakeAway.
  base::Status Rollback();
  // The transaction is over: its journal goes.
  void Done();

 private:
  enum class Committed { kNothing, kFresh, kExchanged, kMovedAside, kTakenAway };
  Staging(std::string target, std::string name, std::string path, base::UniqueFd self);
  static base::Result<std::unique_ptr<Staging>> makeStaging(const std::string& target, int parent,
                                                            const std::string& parent_path);
  base::Status replace();
  base::Status exchange();
  base::Status carryOne(int old_root, int new_root, const std::string& path, const registry::Context& ctx,
                        size_t* files, std::vector<std::string>* taken);
  base::Status linkMissing(int old_root, int new_root, const registry::Context& ctx, size_t* files);

  std::string target_;       // the installation path, for messages
  std::string target_name_;  // its last element, in parent_
  base::UniqueFd parent_;    // the base directory: holds the target and the staging directory
  std::string name_;         // the staging directory's name in parent_
  std::string path_;         // its path, for messages
  base::UniqueFd self_;      // open (and flock'ed) staging directory
  Committed committed_ = Committed::kNothing;
};

// What the sweep shares with the staging directories' owners.
inline constexpr char kStagingPrefix[] = ".vex-skill-staging-";
// Removes a staging directory (open as `self`, named `name` in `parent`)
// with its marker last: a removal cut short by a kill leaves a directory
// that is still marked, which the next sweep takes, never an unmarked one
// with files in it, which no sweep may touch.
void RemoveStagingDir(int parent, int self, const std::string& name, const std::string& shown);
// Whether the open directory `dir` can be a staging directory of ours (mode
// 0700, our user's), and whether it is marked as one (an unmarked one was
// made by a run killed before it put anything in).
bool IsOurStagingDir(int dir);
bool IsMarkedStagingDir(int dir);
// Whether its marker names this very directory (device and inode, written
// when it was made): one that came with a project, from an archive or a
// copy, is marked, but not as made here.
bool IsStagingDirMadeHere(int dir);
// Finishes the transaction of a killed run from its journal, in the staging
// directory `self` beside the installation in `parent`: when the tree was
// moved, the lock file is written as the journal says (or, when that
// fails, the move is undone); a move cut in half is undone. The caller
// holds the installation's WriterLock and removes the staging directory
// afterwards.
void FinishFromJournal(int parent, int self, const Journal& journal);
// A path that reaches the open directory `fd` without walking the way to it
// again (through /proc/self/fd), or `fallback` where /proc is missing.
std::string PathThroughFd(int fd, const std::string& fallback);

}  // namespace vex::project
