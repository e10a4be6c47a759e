// Keeps a password given on the command line out of the process list.
#pragma once

namespace vex::cmd {

// Overwrites, in the process's own argument memory, every value given to
// --password or -p (also --password=x, -px and -qpx), so that ps and
// /proc/<pid>/cmdline show "x"es from then on. Call it after the arguments
// have been copied for parsing. Scanning stops at "--", as flag parsing does.
void HidePasswordArguments(int argc, char** argv);

}  // namespace vex::cmd
