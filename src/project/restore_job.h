// Bringing an installation to exactly what the lock file records, and
// checking that it is: the jobs behind restore and verify. Neither writes
// the lock file.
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

enum class RestoreOutcome {
  kRestored,   // put in place
  kUnchanged,  // the installation already held exactly the locked content
};

// Restores the installation `slot` holds from `pull` (its Version is the
// locked manifest digest): downloads into a staging directory beside it;
// an installation already there is compared with the layer first: the same
// is left alone, a different one is refused unless `force` ("'<path>'
// differs from the locked content (<what differs>). Use --force to replace
// it"); then the layer is extracted and put in place, all or nothing, as
// install does.
base::Result<RestoreOutcome> RunRestoreJob(const InstallSlot& slot, const oci::UnpackerConfig& pull,
                                           bool force, const registry::Context& ctx);

// Compares the installation at install_path with the layer `pull` names,
// downloaded into a private temporary directory (removed after), writing
// nothing else. A missing installation shows every path as missing.
base::Result<TreeDiff> VerifyInstallation(const std::string& install_path, const oci::UnpackerConfig& pull,
                                          const registry::Context& ctx);

}  // namespace vex::project
