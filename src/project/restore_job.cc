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
#include "project/journal.h"
#include "project/staging.h"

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

// Whether what is installed must be replaced: false when it already is the
// locked content; an error when it differs and may not be replaced.
base::Result<bool> needsReplacing(int base, const std::string& name, const std::string& shown,
                                  const std::string& layer, bool force, const registry::Context& ctx) {
  auto installed = openInstalled(base, name, shown);
  if (!installed.ok()) {
    if (force) return true;
    return base::Status::Invalid(installed.status().message() +
                                 ", not the locked content. Use --force to replace it");
  }
  if (!*installed) return true;
  auto diff = CompareLayer(layer, (*installed)->get(), shown, ctx);
  if (!diff.ok()) return diff.status();
  if (diff->Empty()) return false;
  if (force) return true;
  return base::Status::Invalid(
      base::Sprintf("'%s' differs from the locked content (%s). Use --force to replace it", shown.c_str(),
                    diff->Summary().c_str()));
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

base::Result<RestoreOutcome> RunRestoreJob(const InstallSlot& slot, const oci::UnpackerConfig& pull,
                                           bool force, const registry::Context& ctx) {
  auto base = BaseDir::Open(base::ParentDir(slot.path()), /*create=*/true);
  if (!base.ok()) return base.status().Wrap("failed to create installation directory");
  const std::string name = base::BaseName(slot.path());
  auto staging = Staging::Create(*base, name);
  if (!staging.ok()) return staging.status().Wrap("failed to create installation directory");
  auto lock_path = AbsoluteLockPath(skill::kLockFileName);
  if (!lock_path.ok()) return lock_path.status();

  oci::UnpackerConfig cfg = pull;
  cfg.OutputDir = (*staging)->TreeDir();
  cfg.DownloadDir = (*staging)->DownloadDir();
  oci::Unpacker unpacker = oci::NewUnpacker(cfg);
  auto layer = unpacker.Fetch(ctx);
  if (!layer.ok()) return layer.status();
  auto replace = needsReplacing(base->fd(), name, slot.path(), *layer, force, ctx);
  if (!replace.ok()) return replace.status();
  if (!*replace) return RestoreOutcome::kUnchanged;
  VEX_RETURN_IF_ERROR(unpacker.Extract(ctx));

  LockChange unchanged{.kind = LockChange::Kind::kNone};
  base::Status st =
      (*staging)->PutInPlace(Journal{.key = slot.key(), .lock_file = *lock_path, .change = unchanged});
  if (!st.ok()) return st.Wrap("failed to put installation in place");
  if (ctx.IsCancelled()) {
    (*staging)->Rollback();
    return base::Status::Error(base::ErrorKind::kCancelled, "context canceled");
  }
  (*staging)->Done();
  base->Keep();
  return RestoreOutcome::kRestored;
}

base::Result<TreeDiff> VerifyInstallation(const std::string& install_path, const oci::UnpackerConfig& pull,
                                          const registry::Context& ctx) {
  auto scratch = base::TempDir::Create("vex-skill-verify-");
  if (!scratch.ok()) return scratch.status();
  const std::string empty = scratch->path() + "/empty";
  if (::mkdir(empty.c_str(), 0700) != 0) return base::ErrnoStatus("mkdir", empty, errno);
  oci::UnpackerConfig cfg = pull;
  cfg.DownloadDir = scratch->path();
  cfg.OutputDir = empty;  // nothing is extracted
  oci::Unpacker unpacker = oci::NewUnpacker(cfg);
  auto layer = unpacker.Fetch(ctx);
  if (!layer.ok()) return layer.status();

  // An installation that is not there compares as an empty directory.
  std::optional<base::UniqueFd> installed;
  auto base = BaseDir::Open(base::ParentDir(install_path), /*create=*/false);
  if (base.ok()) {
    auto opened = openInstalled(base->fd(), base::BaseName(install_path), install_path);
    if (!opened.ok()) return opened.status();
    installed = std::move(*opened);
  } else if (!base.status().IsNotFound()) {
    return base.status();
  }
  if (!installed) installed = base::UniqueFd(::open(empty.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return CompareLayer(*layer, installed->get(), install_path, ctx);
}

}  // namespace vex::project
