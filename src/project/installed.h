// The installation record: what this tool put at each installation
// directory of a project, kept in ".vex-skill-installed.json" beside the
// lock file (in the working directory, outside every skill tree). install,
// update and restore record the entry of each tree they put in place, and
// remove and restore forget a directory they take away. The lock file says
// what the project should hold; the record says what was put there, which
// is how restore tells a directory it may replace (still exactly the
// version it installed) from one with edits, and finds the directories of
// skills a teammate removed from the lock file.
//
// The record is written after the lock file, as the last step of a
// transaction, under an exclusive lock of its directory, and replaced with
// one rename; a run killed before it is written leaves its journal, and the
// sweep that finishes the transaction writes it then. A kill during the
// write leaves the previous record. So after a kill the record names either
// the tree that stands or the one before it, never a tree half written. It
// is not flushed to disk as the lock file is: a power loss may leave it
// empty, which only makes the tool keep more.
//
// Thread-safe: the threads of one process take turns, as processes do.
//
// The record is input like the lock file: a cloned project can hold any
// record. It only ever names a version to compare with: a directory is
// replaced or removed only when its files are exactly that version's, as
// the registry serves it by digest. A record that is missing, stale,
// unreadable, too large or a symbolic link makes the tool keep more, never
// less: it reads as empty, and a link is replaced by a file when the record
// is next written, never followed. Writing it is best effort for the same
// reason: a record that cannot be written only makes later runs keep more.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skill/lock.h"

namespace vex::project {

inline constexpr char kInstalledFileName[] = ".vex-skill-installed.json";
// A record larger than this reads as empty.
inline constexpr int64_t kMaxInstalledBytes = 16 * 1024 * 1024;

struct InstalledRecord {
  // One entry per installation directory (install_dir cleaned), in the
  // order first recorded.
  std::vector<skill::SkillLockEntry> entries;

  // The entry recorded for `install_dir` (compared cleaned), or nullptr.
  const skill::SkillLockEntry* Find(std::string_view install_dir) const;
};

// The record beside `lock_file`.
std::string InstalledPath(const std::string& lock_file);

// Reads the record beside `lock_file`; empty when there is none or it
// cannot be read as one.
InstalledRecord LoadInstalled(const std::string& lock_file = skill::kLockFileName);

// Records that `entry` (its digest, version and origin) now stands at
// entry.install_dir, replacing what was recorded there.
void RecordInstalled(const std::string& lock_file, const skill::SkillLockEntry& entry);
// Records that nothing of ours stands at install_dir any more.
void ForgetInstalled(const std::string& lock_file, const std::string& install_dir);

// The skill directories (a directory whose root holds SKILL.md) in the base
// directories of `entries` that no entry records, as "<base>/<name>",
// sorted: skills a project keeps by hand beside the installed ones, or
// installed ones the lock file no longer records. Only bases an entry may
// be restored into (CheckRecordedDir) are looked at, reached without a link.
std::vector<std::string> UnrecordedSkillDirs(const std::vector<skill::SkillLockEntry>& entries);

}  // namespace vex::project
