#include "project/install_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/clock.h"
#include "base/path.h"
#include "project/base_dir.h"
#include "project/fault_point.h"
#include "project/journal.h"
#include "project/staging.h"
#include "project/sweep.h"

namespace vex::project {

base::Result<InstallSlot> InstallSlot::Claim(const std::string& install_path, const registry::Context& ctx,
                                             const std::function<void()>& on_long_wait) {
  auto key = WriterLock::KeyOf(install_path);
  if (!key.ok()) return key.status();
  auto lock = WriterLock::Acquire(*key, ctx, on_long_wait);
  if (!lock.ok()) return lock.status();
  Swept swept = SweepBase(base::ParentDir(install_path), *key);
  return InstallSlot(install_path, std::move(*lock), std::move(swept.left_alone));
}

base::Result<PathKind> InstallSlot::Inspect() const {
  auto base = BaseDir::Open(base::ParentDir(path_), /*create=*/false);
  if (!base.ok())
    return base.status().IsNotFound() ? base::Result<PathKind>(PathKind::kMissing) : base.status();
  struct stat st {};
  if (::fstatat(base->fd(), base::BaseName(path_).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return PathKind::kMissing;
    return base::ErrnoStatus("stat", path_, errno);
  }
  if (S_ISLNK(st.st_mode)) return PathKind::kSymlink;
  return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
}

base::Result<std::string> AbsoluteLockPath(const std::string& lock_file) {
  if (!lock_file.empty() && lock_file[0] == '/') return lock_file;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::ErrnoStatus("getwd", "", errno);
  return base::JoinPath(cwd, lock_file);
}

namespace {

// The lock-file change of a job whose pull gave `digest`.
LockChange changeOf(const InstallJob& job, const std::string& digest) {
  LockChange change;
  change.entry = job.entry;
  change.entry.digest = digest;
  change.entry.installed_at = base::NowRFC3339();
  change.replacing = job.replacing;
  return change;
}

// The pull and the move into place, inside a staging directory that goes
// when this returns; report->failed_step tells how far it came.
base::Status stageAndCommit(const InstallSlot& slot, const InstallJob& job, PullWatcher& watcher,
                            const registry::Context& ctx, const std::function<void()>& on_placed,
                            JobReport* report) {
  JobStep* step = &report->failed_step;
  *step = JobStep::kPrepare;
  auto base = BaseDir::Open(base::ParentDir(slot.path()), /*create=*/true);
  if (!base.ok()) return base.status().Wrap("failed to create installation directory");
  auto staging = Staging::Create(*base, base::BaseName(slot.path()));
  if (!staging.ok()) return staging.status().Wrap("failed to create installation directory");
  auto lock_path = AbsoluteLockPath(job.lock_file);
  if (!lock_path.ok()) return lock_path.status();

  *step = JobStep::kPull;
  oci::UnpackerConfig cfg = job.pull;
  cfg.OutputDir = (*staging)->TreeDir();
  cfg.DownloadDir = (*staging)->DownloadDir();
  oci::Unpacker unpacker = oci::NewUnpacker(cfg);
  watcher.Attach(unpacker);
  base::Status pulled = unpacker.Pull(ctx);
  // The spinner is wiped before anything else is printed, on failure too.
  watcher.Finish();
  VEX_RETURN_IF_ERROR(pulled);
  base::Status carried = (*staging)->CarryOver(job.carried, ctx, &report->carried_files, &report->taken);
  if (!carried.ok()) return carried.Wrap("failed to put installation in place");
  if (!report->taken.empty()) {
    return ErrCarriedPathTaken().Wrap(base::ErrorKind::kInvalid,
                                      "the new version has files where the installation holds others");
  }

  const LockChange change = changeOf(job, watcher.Digest());
  FaultPoint("before-swap");
  base::Status st =
      (*staging)->PutInPlace(Journal{.key = slot.key(), .lock_file = *lock_path, .change = change});
  if (!st.ok()) return st.Wrap("failed to put installation in place");
  FaultPoint("after-swap");
  *step = JobStep::kRecord;
  if (on_placed) on_placed();
  st = ctx.IsCancelled() ? base::Status::Error(base::ErrorKind::kCancelled, "context canceled")
                         : ApplyLockChange(job.lock_file, change);
  if (!st.ok()) {
    (*staging)->Rollback();
    return st;
  }
  FaultPoint("after-record");
  (*staging)->Done();
  base->Keep();
  return base::Status::OK();
}

}  // namespace

const base::Status& ErrCarriedPathTaken() {
  static const base::Status mark = base::Status::Error(base::ErrorKind::kInvalid, "");
  return mark;
}

base::Status RemoveInstallation(const InstallSlot& slot, Staging& staging, const LockChange& change,
                                const std::string& lock_file, const registry::Context& ctx) {
  auto lock_path = AbsoluteLockPath(lock_file);
  if (!lock_path.ok()) return lock_path.status();
  base::Status st = staging.TakeAway(Journal{.key = slot.key(), .lock_file = *lock_path, .change = change});
  if (!st.ok()) return st.Wrap("failed to remove installation");
  FaultPoint("after-take-away");
  st = ctx.IsCancelled() ? base::Status::Error(base::ErrorKind::kCancelled, "context canceled")
                         : ApplyLockChange(lock_file, change);
  if (!st.ok()) {
    staging.Rollback();
    return st;
  }
  FaultPoint("after-record");
  staging.Done();
  return base::Status::OK();
}

base::Status RunRemoveJob(const InstallSlot& slot, const skill::SkillLockEntry& entry,
                          const registry::Context& ctx, const std::string& lock_file) {
  auto base = BaseDir::Open(base::ParentDir(slot.path()), /*create=*/false);
  if (!base.ok()) return base.status();
  auto staging = Staging::Create(*base, base::BaseName(slot.path()));
  if (!staging.ok()) return staging.status().Wrap("failed to remove installation");
  return RemoveInstallation(slot, **staging, LockChange{.kind = LockChange::Kind::kRemove, .entry = entry},
                            lock_file, ctx);
}

base::Status RunInstallJob(const InstallSlot& slot, const InstallJob& job, PullWatcher& watcher,
                           const registry::Context& ctx, const std::function<void()>& on_placed,
                           JobReport* report) {
  JobReport local;
  return stageAndCommit(slot, job, watcher, ctx, on_placed, report != nullptr ? report : &local);
}

}  // namespace vex::project
