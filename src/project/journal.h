// The record a transaction leaves in its staging directory before it moves
// anything at the installation path: which tree goes there and what the
// lock file is to say once it has. A run killed between moving the tree and
// writing the lock file leaves it behind, and the next run that sweeps the
// staging directory finishes the transaction from it (see sweep.h).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/status.h"
#include "project/lock_change.h"

namespace vex::project {

// A directory's identity.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

struct Journal {
  std::string target;     // the installation's name in its base directory
  std::string key;        // the installation's WriterLock key
  std::string lock_file;  // the lock file to change, absolute
  LockChange change;
  // The staged tree that is put at the target; none when the target is only
  // taken away (remove), into the staging directory's "previous".
  std::optional<DirId> placed;
};

// Writes the journal into the staging directory `dir` atomically and
// durably (a temporary file, fsync, rename).
base::Status WriteJournal(int dir, const Journal& journal);
// The journal in `dir`; nullopt when there is none.
base::Result<std::optional<Journal>> ReadJournal(int dir);
// Removes it: the transaction is over, one way or the other.
void DropJournal(int dir);

}  // namespace vex::project
