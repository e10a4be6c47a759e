// The sweep: what killed runs left in a base directory is dealt with before
// a run looks at an installation there. A staging directory of ours whose
// owner is gone (its flock is free) is finished from its journal (the lock
// file written, or the move undone, so that tree and lock agree) and
// removed. Install, update, remove and restore sweep at their start, also
// when they turn out to have nothing else to do; list and verify too.
//
// Anyone may have put a staging directory into a project (an archive keeps
// its mode, its marker and its journal), so the sweep acts only on one made
// in this very place (its marker names the directory's device and inode)
// whose journal changes this working directory's lock file, for the
// installation of that staging directory, starting from what the lock file
// holds now (the entry it replaces, or the absence it claims; or already
// what it records). Anything else is left as it is and reported, once per
// process; with nothing of its own to finish, a sweep writes nothing.
#pragma once

#include <string>
#include <vector>

#include "project/base_dir.h"
#include "skill/lock.h"

namespace vex::project {

// A staging directory the sweep did not touch, and why.
struct LeftAlone {
  std::string path;    // "<base>/.vex-skill-staging-..."
  std::string reason;  // "its journal changes another lock file", ...
};

struct Swept {
  bool finished = false;              // a transaction was finished or undone (the lock file may have changed)
  std::vector<LeftAlone> left_alone;  // not reported by an earlier sweep of this process
};

// Sweeps `base`. `held_key` is the WriterLock key this run already holds,
// if any; another installation's staging directory is only touched while
// its lock can be had, else it is left to the run that holds it (and not
// reported).
Swept SweepBase(const BaseDir& base, const std::string& held_key = "");
// The same for a base given by path; a base that cannot be reached without
// a link, or does not exist, holds nothing to sweep.
Swept SweepBase(const std::string& base_path, const std::string& held_key = "");
// Sweeps `base` and the base directories of `entries` and of the
// installation record's entries that lie inside the working directory (a
// lock file names them; others are swept by the runs that use them).
Swept SweepProject(const std::string& base, const std::vector<skill::SkillLockEntry>& entries);

}  // namespace vex::project
