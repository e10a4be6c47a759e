// The sweep: what killed runs left in a base directory is dealt with before
// a run looks at an installation there. A staging directory of ours whose
// owner is gone (its flock is free) is finished from its journal (the lock
// file written, or the move undone, so that tree and lock agree) and
// removed. Only a journal that names the working directory's lock file and
// a single installation name is acted on: anyone may have put a staging
// directory into a project. Install, update, remove and restore sweep at
// their start, also when they turn out to have nothing else to do.
#pragma once

#include <string>

#include <vector>

#include "project/base_dir.h"
#include "skill/lock.h"

namespace vex::project {

// Sweeps `base`; true when it finished or undid a transaction (the lock file
// may have changed). `held_key` is the WriterLock key this run already
// holds, if any; another installation's staging directory is only touched
// while its lock can be had, else it is left to the run that holds it.
bool SweepBase(const BaseDir& base, const std::string& held_key = "");
// The same for a base given by path; a base that cannot be reached without
// a link, or does not exist, holds nothing to sweep.
bool SweepBase(const std::string& base_path, const std::string& held_key = "");
// Sweeps `base` and the base directories of `entries` and of the
// installation record's entries that lie inside the working directory (a
// lock file names them; others are swept by the runs that use them); true
// as SweepBase.
bool SweepProject(const std::string& base, const std::vector<skill::SkillLockEntry>& entries);

}  // namespace vex::project
