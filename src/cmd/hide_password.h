// Keeps a password given on the command line out of the process list.
#pragma once

#include "cli/command.h"

namespace vex::cmd {

// Overwrites, in the process's own argument memory, every value given to a
// secret flag of the command `argv` runs (--password, -p, --password=x, -px,
// -qpx ...), so that ps and /proc/<pid>/cmdline show "x"es from then on.
// Which arguments those are, the command tree's parser says. Call it after
// the arguments have been copied for parsing.
void HidePasswordArguments(cli::Command& root, int argc, char** argv);

}  // namespace vex::cmd
