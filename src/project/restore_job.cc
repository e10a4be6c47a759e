#include "project/restore_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "project/base_dir.h"
#include "project/fault_point.h"
#include "project/installed.h"
#include "project/journal.h"
#include "project/lock_change.h"
#include "project/staging.h"
#include "registry/errors.h"

namespace vex::project {

namespace {

// The installation directory, when there is one to compare; nullopt when
// nothing is there; an error naming what is there instead.
base::Result<std::optional<base::UniqueFd>> openInstalled(int base, const std::string& name,
                                                          const std::string& shown) {
  base::UniqueFd fd(::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return std::optional<base::UniqueFd>(std::move(fd));
  if (errno == ENOENT) return std::optional<base::UniqueFd>();
  struct stat st {};
  if (::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return base::Status::Invalid("'" + shown + "' is " +
                                 (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory"));
  }
  return base::ErrnoStatus("open", shown, errno);
}

}  // namespace

base::Status CheckRecordedDir(const skill::SkillLockEntry& entry) {
  const std::string& dir = entry.install_dir;
  bool inside = !dir.empty() && dir[0] != '/' && base::BaseName(dir) == entry.name;
  bool in_git = false;
  for (const std::string& element : base::Split(dir, '/')) {
    if (element == "..") inside = false;
    in_git |= element == ".git";
  }
  if (!inside) {
    return base::Status::Invalid(base::Sprintf(
        "installation directory %s is not a directory named after the skill below the working directory",
        base::Quote(dir).c_str()));
  }
  // No commit can put anything into .git, and what is there runs (hooks, the
  // configuration): a lock file from a clone must not reach it either.
  if (in_git) {
    return base::Status::Invalid(
        base::Sprintf("installation directory %s is inside .git", base::Quote(dir).c_str()));
  }
  return base::Status::OK();
}

namespace {

base::Status cancelled() { return base::Status::Error(base::ErrorKind::kCancelled, "context canceled"); }

// A private download of the layer `pull` names, removed when it goes.
class ScratchLayer {
 public:
  base::Result<std::string> Fetch(const oci::UnpackerConfig& pull, const registry::Context& ctx) {
    auto scratch = base::TempDir::Create("vex-skill-verify-");
    if (!scratch.ok()) return scratch.status();
    scratch_.emplace(std::move(*scratch));
    const std::string empty = scratch_->path() + "/empty";
    if (::mkdir(empty.c_str(), 0700) != 0) return base::ErrnoStatus("mkdir", empty, errno);
    oci::UnpackerConfig cfg = pull;
    cfg.DownloadDir = scratch_->path();
    cfg.OutputDir = empty;  // nothing is extracted
    unpacker_.emplace(oci::NewUnpacker(cfg));
    return unpacker_->Fetch(ctx);
  }
  // The empty directory made beside the download.
  std::string Empty() const { return scratch_->path() + "/empty"; }

 private:
  std::optional<base::TempDir> scratch_;   // removed last
  std::optional<oci::Unpacker> unpacker_;  // its store closes first
};

// The installed directory of install_path, opened without a link on the
// way; nullopt when it (or its base directory) does not exist.
base::Result<std::optional<base::UniqueFd>> openInstallation(const std::string& install_path) {
  auto base = BaseDir::Open(base::ParentDir(install_path), /*create=*/false);
  if (!base.ok()) {
    if (base.status().IsNotFound()) return std::optional<base::UniqueFd>();
    return base.status();
  }
  return openInstalled(base->fd(), base::BaseName(install_path), install_path);
}

// Extracts the fetched locked layer into the staging tree and puts it in
// place, the lock file unchanged and the entry recorded as installed.
base::Status replaceWith(Staging& staging, oci::Unpacker& unpacker, const InstallSlot& slot,
                         const RestoreJob& job, const std::string& lock_path, const registry::Context& ctx) {
  VEX_RETURN_IF_ERROR(unpacker.Extract(ctx));
  LockChange restored{.kind = LockChange::Kind::kNone, .entry = job.entry};
  base::Status st =
      staging.PutInPlace(Journal{.key = slot.key(), .lock_file = lock_path, .change = restored});
  if (!st.ok()) return st.Wrap("failed to put installation in place");
  if (ctx.IsCancelled()) {
    staging.Rollback();
    return cancelled();
  }
  ApplyLockChange(lock_path, restored);  // the record only; best effort
  staging.Done();
  return base::Status::OK();
}

}  // namespace

base::Result<RestoreReport> RunRestoreJob(const InstallSlot& slot, const RestoreJob& job,
                                          const registry::Context& ctx) {
  auto base = BaseDir::Open(base::ParentDir(slot.path()), /*create=*/true);
  if (!base.ok()) return base.status().Wrap("failed to create installation directory");
  const std::string name = base::BaseName(slot.path());
  auto staging = Staging::Create(*base, name);
  if (!staging.ok()) return staging.status().Wrap("failed to create installation directory");
  auto lock_path = AbsoluteLockPath(skill::kLockFileName);
  if (!lock_path.ok()) return lock_path.status();

  oci::UnpackerConfig cfg = job.pull;
  cfg.OutputDir = (*staging)->TreeDir();
  cfg.DownloadDir = (*staging)->DownloadDir();
  oci::Unpacker unpacker = oci::NewUnpacker(cfg);
  auto layer = unpacker.Fetch(ctx);
  if (!layer.ok()) return layer.status();

  RestoreReport report;
  auto installed = openInstalled(base->fd(), name, slot.path());
  if (!installed.ok() && !job.force) {
    return base::Status::Invalid(installed.status().message() +
                                 ", not the locked content. Use --force to replace it");
  }
  if (installed.ok() && *installed) {
    auto diff = CompareLayer(*layer, (*installed)->get(), slot.path(), ctx);
    if (!diff.ok()) return diff.status();
    if (diff->Empty()) {
      RecordInstalled(*lock_path, job.entry);  // what stands there is ours from now on
      base->Keep();
      return RestoreReport{.outcome = RestoreOutcome::kUnchanged};
    }
    if (!job.force) {
      report.outcome = RestoreOutcome::kDiffers;
      report.diff = std::move(*diff);
      if (job.installed && job.installed->Version == job.pull.Version) {
        report.outcome = RestoreOutcome::kEdited;  // installed at the locked digest, changed since
      } else if (job.installed) {
        ScratchLayer scratch;
        auto was = scratch.Fetch(*job.installed, ctx);
        auto since = was.ok() ? CompareLayer(*was, (*installed)->get(), slot.path(), ctx) : was.status();
        if (!since.ok() && (ctx.IsCancelled() || since.status().Is(registry::ErrCredentialsRefused()))) {
          return since.status();
        }
        if (!since.ok()) {
          report.installed_error = since.status();
        } else if (since->Empty()) {
          report.outcome = RestoreOutcome::kReplaced;
        } else {
          report.outcome = RestoreOutcome::kEdited;
          report.diff = std::move(*since);
        }
      }
      if (report.outcome != RestoreOutcome::kReplaced) return report;
      report.diff = TreeDiff{};
    }
  }
  VEX_RETURN_IF_ERROR(replaceWith(**staging, unpacker, slot, job, *lock_path, ctx));
  base->Keep();
  return report;
}

base::Result<RetireReport> RunRetireJob(const InstallSlot& slot, const oci::UnpackerConfig& installed,
                                        const skill::SkillLockEntry& recorded, const registry::Context& ctx) {
  auto lock_path = AbsoluteLockPath(skill::kLockFileName);
  if (!lock_path.ok()) return lock_path.status();
  auto base = BaseDir::Open(base::ParentDir(slot.path()), /*create=*/false);
  if (!base.ok() && !base.status().IsNotFound()) return base.status();
  const std::string name = base::BaseName(slot.path());
  std::optional<base::UniqueFd> present;
  if (base.ok()) {
    auto opened = openInstalled(base->fd(), name, slot.path());
    if (!opened.ok()) return opened.status();
    present = std::move(*opened);
  }
  if (!present) {
    ForgetInstalled(*lock_path, recorded.install_dir);
    return RetireReport{.outcome = RetireOutcome::kGone};
  }

  auto staging = Staging::Create(*base, name);
  if (!staging.ok()) return staging.status().Wrap("failed to remove installation");
  oci::UnpackerConfig cfg = installed;
  cfg.OutputDir = (*staging)->TreeDir();
  cfg.DownloadDir = (*staging)->DownloadDir();
  oci::Unpacker unpacker = oci::NewUnpacker(cfg);
  auto layer = unpacker.Fetch(ctx);
  if (!layer.ok()) return layer.status();
  auto diff = CompareLayer(*layer, present->get(), slot.path(), ctx);
  if (!diff.ok()) return diff.status();
  if (!diff->Empty()) return RetireReport{.outcome = RetireOutcome::kEdited, .diff = std::move(*diff)};
  present.reset();

  LockChange forget{.kind = LockChange::Kind::kForget, .entry = recorded};
  VEX_RETURN_IF_ERROR(RemoveInstallation(slot, **staging, forget, *lock_path, ctx));
  return RetireReport{.outcome = RetireOutcome::kRemoved};
}

base::Result<TreeDiff> VerifyInstallation(const std::string& install_path, const oci::UnpackerConfig& pull,
                                          const registry::Context& ctx) {
  ScratchLayer scratch;
  auto layer = scratch.Fetch(pull, ctx);
  if (!layer.ok()) return layer.status();
  auto installed = openInstallation(install_path);
  if (!installed.ok()) return installed.status();
  // An installation that is not there compares as an empty directory.
  if (!*installed)
    *installed = base::UniqueFd(::open(scratch.Empty().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return CompareLayer(*layer, (*installed)->get(), install_path, ctx);
}

base::Result<LocalChanges> ChangesSinceInstalled(const std::string& install_path,
                                                 const oci::UnpackerConfig& pull,
                                                 const registry::Context& ctx) {
  auto installed = openInstallation(install_path);
  if (!installed.ok()) return installed.status();
  if (!*installed) return LocalChanges{};
  ScratchLayer scratch;
  auto layer = scratch.Fetch(pull, ctx);
  if (!layer.ok()) return layer.status();
  return FindLocalChanges(*layer, (*installed)->get(), install_path, ctx);
}

}  // namespace vex::project
