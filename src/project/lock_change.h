// What an installation changes in the lock file, as a value: written into
// the transaction's journal before the tree moves, applied once it has, and
// applied again by the sweep when the run that made it was killed between
// the two.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/status.h"
#include "skill/lock.h"

namespace vex::project {

struct LockChange {
  // kNone: the lock file stays as it is (restore puts back what it
  // records). kForget: the lock file stays as it is, and the tree restore
  // took away (a skill the lock file no longer records) is gone.
  enum class Kind { kRecord, kRemove, kNone, kForget };
  Kind kind = Kind::kRecord;
  // kRecord: the entry to record, digest and time filled in. kRemove: the
  // entry to drop (it is found by name and install_dir). kNone: the entry
  // restored, for the installation record and for the sweep, which
  // finishes only a change of its own target (empty in a journal of an
  // older release). kForget: the install_dir of the tree taken away.
  skill::SkillLockEntry entry;
  // kRecord: the entry (by name and install_dir) replaced in place, as an
  // update does; without one, AddOrUpdate decides.
  std::optional<skill::SkillLockEntry> replacing;

  // Whether `lock` holds what this change starts from, or already what it
  // makes: kRecord, the entry it replaces (`replacing`, else none that
  // AddOrUpdate would replace) or `entry` itself; kRemove, `entry` or none
  // of its name and directory. kNone and kForget, which leave the lock file
  // as it is, fit any.
  bool FitsLock(const skill::SkillLock& lock) const;

  base::json::Value ToJson() const;
  static base::Result<LockChange> FromJson(const base::json::Value& v);
};

// Applies `change` to the lock file at `lock_path` under its lock, so that
// concurrent runs keep each other's entries, then to the installation
// record beside it (installed.h): the entry recorded or restored now stands
// at its install_dir, or nothing of ours stands there after a removal.
// Errors (of the lock file only; the record is best effort): "failed to
// load lock file: ..." or "failed to save lock file: ...".
base::Status ApplyLockChange(const std::string& lock_path, const LockChange& change);

}  // namespace vex::project
