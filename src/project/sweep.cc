#include "project/sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "base/path.h"
#include "base/tree.h"
#include "project/install_job.h"
#include "project/installed.h"
#include "project/journal.h"
#include "project/staging.h"
#include "project/writer_lock.h"

namespace vex::project {

namespace {

// The lock file this run's transactions change, as their journals name it.
std::string ourLockFile() {
  auto path = AbsoluteLockPath(skill::kLockFileName);
  return path.ok() ? *path : std::string();
}

// Deals with one abandoned staging directory, open and flock'ed as `dir`;
// true when it held a transaction.
bool sweepOne(const BaseDir& base, int dir, const std::string& name, const std::string& held_key) {
  const std::string shown = base.path() + "/" + name;
  auto journal = ReadJournal(dir);
  const bool transaction = journal.ok() && *journal;
  // A staging directory lies in the project, and a project may come from
  // anyone (an archive keeps a directory's mode and owner's files): its
  // journal must not choose which file is written. It is finished only
  // against the lock file of this working directory; one written by a run
  // from elsewhere (an absolute --dir) is left for a run from there.
  if (transaction && (*journal)->lock_file != ourLockFile()) return false;
  std::optional<WriterLock> taken;
  if (transaction && (*journal)->key != held_key) {
    auto lock = WriterLock::TryAcquire((*journal)->key);
    if (!lock.ok() || !*lock) return false;  // its installation is another run's now
    taken = std::move(**lock);
  }
  if (transaction) FinishFromJournal(base.fd(), dir, **journal);
  RemoveStagingDir(base.fd(), dir, name, shown);
  return transaction;
}

}  // namespace

bool SweepBase(const BaseDir& base, const std::string& held_key) {
  auto entries = base::ListDirAt(base.fd(), base.path());
  if (!entries.ok()) return false;
  bool finished = false;
  for (const base::DirEntry& e : *entries) {
    if (!e.name.starts_with(kStagingPrefix)) continue;
    base::UniqueFd dir(::openat(base.fd(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;
    if (!IsOurStagingDir(dir.get())) continue;
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its owner is still at work
    if (IsMarkedStagingDir(dir.get())) {
      finished |= sweepOne(base, dir.get(), e.name, held_key);
    } else {
      // Killed before it was marked: it can only be empty, and rmdir
      // removes nothing else.
      ::unlinkat(base.fd(), e.name.c_str(), AT_REMOVEDIR);
    }
  }
  return finished;
}

bool SweepBase(const std::string& base_path, const std::string& held_key) {
  auto base = BaseDir::Open(base_path, /*create=*/false);
  return base.ok() && SweepBase(*base, held_key);
}

bool SweepProject(const std::string& base, const std::vector<skill::SkillLockEntry>& entries) {
  std::set<std::string> bases{base::CleanPath(base.empty() ? "./skills" : base)};
  // The installations the record names too: a skill the lock file no longer
  // records may still have a transaction to finish.
  std::vector<skill::SkillLockEntry> all = entries;
  for (skill::SkillLockEntry& e : LoadInstalled().entries) all.push_back(std::move(e));
  for (const skill::SkillLockEntry& e : all) {
    const std::string parent = base::ParentDir(base::CleanPath(e.install_dir));
    if (e.install_dir.empty() || parent.starts_with("/") || parent == ".." || parent.starts_with("../"))
      continue;
    bases.insert(parent);
  }
  bool finished = false;
  for (const std::string& b : bases) finished |= SweepBase(b);
  WriterLock::RemoveUnused();
  return finished;
}

}  // namespace vex::project
