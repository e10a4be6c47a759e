// One installation as a transaction: the slot (the installation's writer
// lock, taken after the base directory's leftovers were swept), and the job
// that pulls a skill into a staging directory and puts it in place, all or
// nothing, also across a kill.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "oci/unpacker.h"
#include "project/lock_change.h"
#include "project/sweep.h"
#include "project/writer_lock.h"
#include "registry/types.h"
#include "skill/lock.h"

namespace vex::project {

// What is at an installation path, looked at without following a link.
enum class PathKind { kMissing, kDirectory, kSymlink, kOther };

// The right to change one installation, held from the moment a command
// looks at it until its lock-file entry is written.
class InstallSlot {
 public:
  // Takes the writer lock of install_path (waiting for another run; after a
  // second on_long_wait is called once; a cancelled ctx ends the wait), then
  // sweeps the base directory that holds it.
  static base::Result<InstallSlot> Claim(const std::string& install_path, const registry::Context& ctx,
                                         const std::function<void()>& on_long_wait);

  const std::string& path() const { return path_; }
  const std::string& key() const { return lock_.key(); }
  // The staging directories the claim's sweep left as they are (sweep.h).
  const std::vector<LeftAlone>& left_alone() const { return left_alone_; }
  // What is at the installation path. A link on the way to it is an error
  // (LinkOnTheWay); a base directory that does not exist yet means kMissing.
  base::Result<PathKind> Inspect() const;

 private:
  InstallSlot(std::string path, WriterLock lock, std::vector<LeftAlone> left_alone)
      : path_(std::move(path)), lock_(std::move(lock)), left_alone_(std::move(left_alone)) {}
  std::string path_;
  WriterLock lock_;
  std::vector<LeftAlone> left_alone_;
};

// The console side of a pull, as the job drives it.
class PullWatcher {
 public:
  virtual ~PullWatcher() = default;
  // Sets the unpacker's callbacks; the watcher must outlive its Pull.
  virtual void Attach(oci::Unpacker& unpacker) = 0;
  // Stops whatever it shows while the pull runs; harmless to repeat.
  virtual void Finish() = 0;
  // The manifest digest the pull reported.
  virtual std::string Digest() const = 0;
};

struct InstallJob {
  oci::UnpackerConfig pull;  // OutputDir: the installation path
  // Entries of the installation brought into the new tree (an update
  // keeps what the user added, see LocalChanges); everything else of the
  // installation goes when the new tree takes its place.
  std::vector<std::string> carried;
  // Recorded in the lock file, with the digest and the time, once the tree
  // stands; `replacing` is replaced in place (update).
  skill::SkillLockEntry entry;
  std::optional<skill::SkillLockEntry> replacing;
  std::string lock_file = skill::kLockFileName;
};

// The step of a job that failed, for the caller's wording.
enum class JobStep {
  kPrepare,  // the base directory or the staging directory
  kPull,     // the pull, the extraction, or putting the tree in place
  kRecord,   // the lock file
};

// How a job went, for the caller's wording.
struct JobReport {
  JobStep failed_step = JobStep::kPrepare;  // of a job that failed
  size_t carried_files = 0;                 // files and links of job.carried brought over
  // Entries of job.carried the new version holds too (or has a file on the
  // way to): the job failed with ErrCarriedPathTaken, changing nothing.
  std::vector<std::string> taken;
};

// The mark of a job that would have replaced an entry of job.carried.
const base::Status& ErrCarriedPathTaken();

// Runs `job` for the installation `slot` holds, so that it happens
// completely or leaves no trace: opens the base directory without following
// a link (making what is missing), pulls into a staging directory beside the
// installation, writes the journal, puts the tree in place with one rename,
// calls on_placed, then records the entry. When the record fails, or ctx is
// cancelled, the previous installation is put back; a kill at any point is
// finished or undone by the next sweep. The watcher is finished on every
// path.
base::Status RunInstallJob(const InstallSlot& slot, const InstallJob& job, PullWatcher& watcher,
                           const registry::Context& ctx, const std::function<void()>& on_placed,
                           JobReport* report);

// Removes the installation `slot` holds, and `entry` from the lock file at
// lock_file, all or nothing: the installation moves into a staging
// directory (the journal first), the lock file is written, then the staging
// directory goes; a failure to write the lock puts the installation back.
base::Status RunRemoveJob(const InstallSlot& slot, const skill::SkillLockEntry& entry,
                          const registry::Context& ctx, const std::string& lock_file = skill::kLockFileName);

class Staging;
// The removal's steps, in `staging` beside the installation `slot` holds:
// the journal of `change`, the move into the staging directory, the change
// applied (to the lock file at lock_file, and the installation record),
// then the journal dropped; a failure to apply it moves the installation
// back. The caller's staging directory then goes with what it holds.
base::Status RemoveInstallation(const InstallSlot& slot, Staging& staging, const LockChange& change,
                                const std::string& lock_file, const registry::Context& ctx);

// The absolute form of a lock file path, as a journal keeps it.
base::Result<std::string> AbsoluteLockPath(const std::string& lock_file);

}  // namespace vex::project
