// Bringing an installation to exactly what the lock file records, and
// checking that it is: the jobs behind restore and verify, and the
// comparison an update makes before it replaces a tree. None of them writes
// the lock file; restore's keep the installation record (installed.h).
#pragma once

#include <optional>
#include <string>

#include "base/status.h"
#include "oci/unpacker.h"
#include "project/install_job.h"
#include "project/tree_diff.h"
#include "registry/types.h"
#include "skill/lock.h"

namespace vex::project {

// Where a lock entry may be restored to: a relative path below the working
// directory (no ".." element), outside .git, whose last element is the
// entry's name. A link on the way is refused later, when the path is opened.
base::Status CheckRecordedDir(const skill::SkillLockEntry& entry);

struct RestoreJob {
  oci::UnpackerConfig pull;     // the locked content; Version is its manifest digest
  skill::SkillLockEntry entry;  // the lock entry, recorded as installed once in place
  // What the installation record says this tool put there (its Version the
  // manifest digest), when the record names something that may be fetched
  // with these credentials.
  std::optional<oci::UnpackerConfig> installed;
  bool force = false;  // replace whatever differs
};

enum class RestoreOutcome {
  kRestored,   // put in place where nothing was, or (force) over what differed
  kUnchanged,  // already exactly the locked content
  kReplaced,   // replaced what this tool installed there, unchanged since
  kEdited,     // left as it is: what this tool installed there was changed since
  kDiffers,    // left as it is: differs from the locked content, and nothing says this tool put it there
};

struct RestoreReport {
  RestoreOutcome outcome = RestoreOutcome::kRestored;
  // kEdited: the changes since it was installed; kDiffers: what differs
  // from the locked content.
  TreeDiff diff;
  // kDiffers: why what the record names could not be compared, if it
  // names something.
  base::Status installed_error;
};

// Restores the installation `slot` holds from job.pull: downloads the
// locked layer into a staging directory beside it and compares it with what
// is installed. The same is left alone. Something else is replaced when
// job.force says so, or when it is still exactly what job.installed names
// (downloaded and compared in turn); otherwise it is left as it is and the
// report says why. A replacement is extracted and put in place all or
// nothing, as install does. Something that is not a directory at all fails
// without force ("'<path>' is not a directory, not the locked content. Use
// --force to replace it").
base::Result<RestoreReport> RunRestoreJob(const InstallSlot& slot, const RestoreJob& job,
                                          const registry::Context& ctx);

enum class RetireOutcome {
  kRemoved,  // it was exactly what the record names, and is gone now
  kGone,     // nothing was there
  kEdited,   // left as it is: changed since it was installed (the diff)
};

struct RetireReport {
  RetireOutcome outcome = RetireOutcome::kRemoved;
  TreeDiff diff;
};

// Takes away the installation `slot` holds, which the lock file no longer
// records, when it is still exactly what `installed` (the installation
// record's entry `recorded`) names: compared in a staging directory, then
// moved into it (the journal first, so that a kill is finished by the next
// sweep), the record told, and the staging directory removed. Changed in
// any way, it stays. Something that is not a directory fails, untouched.
base::Result<RetireReport> RunRetireJob(const InstallSlot& slot, const oci::UnpackerConfig& installed,
                                        const skill::SkillLockEntry& recorded, const registry::Context& ctx);

// Compares the installation at install_path with the layer `pull` names,
// downloaded into a private temporary directory (removed after), writing
// nothing else. A missing installation shows every path as missing.
base::Result<TreeDiff> VerifyInstallation(const std::string& install_path, const oci::UnpackerConfig& pull,
                                          const registry::Context& ctx);

// What the user changed and added in the installation at install_path since
// it held the layer `pull` names (FindLocalChanges), downloaded as
// VerifyInstallation downloads it. A missing installation changed nothing.
base::Result<LocalChanges> ChangesSinceInstalled(const std::string& install_path,
                                                 const oci::UnpackerConfig& pull,
                                                 const registry::Context& ctx);

}  // namespace vex::project
