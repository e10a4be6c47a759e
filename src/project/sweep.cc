#include "project/sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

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

// Whether `dir` (a lock-file entry's) is the installation whose key is `key`.
bool isInstallation(const std::string& dir, const std::string& key) {
  if (dir.empty()) return false;
  auto of = WriterLock::KeyOf(dir);
  return of.ok() && *of == key;
}

// Whether the journal's change is one its own staging directory made: for
// the installation `key` names (`target` in this base), with the tree it
// moved where the kind of change needs one.
bool changesItsTarget(const Journal& journal, const std::string& key) {
  const LockChange& change = journal.change;
  if (journal.key != key || change.entry.name != journal.target ||
      !isInstallation(change.entry.install_dir, key))
    return false;
  if (change.replacing &&
      (change.replacing->name != journal.target ||
       (!change.replacing->install_dir.empty() && !isInstallation(change.replacing->install_dir, key)))) {
    return false;
  }
  // A tree is placed by an install, an update or a restore; a removal (by
  // remove, or by restore of a skill the lock file no longer records) only
  // takes one away.
  const bool removal = change.kind == LockChange::Kind::kRemove || change.kind == LockChange::Kind::kForget;
  return journal.placed.has_value() != removal;
}

// What one staging directory came to.
struct Outcome {
  bool finished = false;
  std::optional<std::string> left_alone;  // why, when it was not this sweep's to finish
};

// Deals with one abandoned staging directory of ours, open and flock'ed as
// `dir`, whose marker names it.
Outcome sweepOne(const BaseDir& base, int dir, const std::string& name, const std::string& held_key) {
  const std::string shown = base.path() + "/" + name;
  auto journal = ReadJournal(dir);
  if (!journal.ok()) return {false, "its journal cannot be read"};
  if (!*journal) {
    // Killed before it wrote a journal: nothing was moved yet.
    RemoveStagingDir(base.fd(), dir, name, shown);
    return {};
  }
  const Journal& j = **journal;
  // It is finished only against the lock file of this working directory;
  // one written by a run from elsewhere (an absolute --dir) is left for a
  // run from there.
  if (j.lock_file != ourLockFile()) return {false, "its journal changes another lock file"};
  const std::string target = base::JoinPath(base.path(), j.target);
  auto key = WriterLock::KeyOf(target);
  if (!key.ok() || !changesItsTarget(j, *key)) return {false, "its journal's change is not for " + target};
  std::optional<WriterLock> taken;
  if (*key != held_key) {
    auto lock = WriterLock::TryAcquire(*key);
    if (!lock.ok() || !*lock) return {};  // its installation is another run's now
    taken = std::move(**lock);
  }
  // A lock file that cannot be read is no reason to keep a moved tree: the
  // finish then fails to write it and moves the tree back.
  auto lock = skill::LoadLock(skill::kLockFileName);
  if (lock.ok() && !j.change.FitsLock(*lock)) {
    return {false, "skill-lock.json does not hold the entry its journal's change starts from"};
  }
  FinishFromJournal(base.fd(), dir, j);
  RemoveStagingDir(base.fd(), dir, name, shown);
  return {true, std::nullopt};
}

// Whether the staging directory `dir` is reported for the first time in
// this process (a run may sweep a base twice: when it reads the lock file
// and when it claims an installation). It is known by its identity and its
// last change, so that another directory made since under a freed inode
// number is news.
bool firstReport(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return true;
  using Seen = std::tuple<dev_t, ino_t, time_t, long>;
  static std::mutex mu;
  static std::set<Seen> reported;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  return reported.insert(Seen{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec}).second;
}

}  // namespace

Swept SweepBase(const BaseDir& base, const std::string& held_key) {
  Swept swept;
  auto entries = base::ListDirAt(base.fd(), base.path());
  if (!entries.ok()) return swept;
  for (const base::DirEntry& e : *entries) {
    if (!e.name.starts_with(kStagingPrefix)) continue;
    base::UniqueFd dir(::openat(base.fd(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;
    if (!IsOurStagingDir(dir.get())) continue;
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its owner is still at work
    Outcome outcome;
    if (!IsMarkedStagingDir(dir.get())) {
      // Killed before it was marked: it can only be empty, and rmdir
      // removes nothing else.
      ::unlinkat(base.fd(), e.name.c_str(), AT_REMOVEDIR);
    } else if (!IsStagingDirMadeHere(dir.get())) {
      outcome.left_alone = "it was not made there by this tool";
    } else {
      outcome = sweepOne(base, dir.get(), e.name, held_key);
    }
    swept.finished |= outcome.finished;
    if (outcome.left_alone && firstReport(dir.get())) {
      swept.left_alone.push_back({base.path() + "/" + e.name, *outcome.left_alone});
    }
  }
  return swept;
}

Swept SweepBase(const std::string& base_path, const std::string& held_key) {
  auto base = BaseDir::Open(base_path, /*create=*/false);
  if (!base.ok()) return {};
  return SweepBase(*base, held_key);
}

Swept SweepProject(const std::string& base, const std::vector<skill::SkillLockEntry>& entries) {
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
  Swept swept;
  for (const std::string& b : bases) {
    Swept one = SweepBase(b);
    swept.finished |= one.finished;
    swept.left_alone.insert(swept.left_alone.end(), one.left_alone.begin(), one.left_alone.end());
  }
  WriterLock::RemoveUnused();
  return swept;
}

}  // namespace vex::project
