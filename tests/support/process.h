// Runs a child process with captured output, for tests that drive the built
// vex-skill binary or external tools (skopeo, openssl).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vex::testing {

struct ProcessOptions {
  std::string cwd;                                        // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  bool clear_env = false;                                 // start from an empty environment (PATH kept)
  std::string stdin_data;
  int timeout_seconds = 300;
  // Put before the command: a program that runs it, such as a shell that
  // sets resource limits first ({"bash", "-c", "ulimit -n 64; exec \"$@\"", "sh"}).
  std::vector<std::string> wrapper;
  // Runs on a thread of its own while the child runs (to signal it, say);
  // joined before RunProcess returns.
  std::function<void(pid_t)> watch;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;      // the signal that ended the child, 0 when none
  std::string out;
  std::string err;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the built vex-skill binary with the given arguments. HOME is pointed at
// `options.env["HOME"]` when set; tests should always set it to a temp dir.
// Fails the running test when the binary's output holds a registered secret.
ProcessResult RunVex(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Adds a text (a registry password the harness made) that vex-skill must
// never print, whatever the command and however it fails.
void RegisterSecret(const std::string& secret);

// A ProcessOptions::wrapper that runs the command with its standard error on
// a pseudo-terminal (standard output stays a pipe) and passes on what the
// terminal received as its own standard error, so tests see what a person
// at a terminal would. The terminal turns "\n" into "\r\n".
std::vector<std::string> StderrOnTerminal();

// A ProcessOptions::wrapper that runs the command with at most `bytes` of
// address space (ulimit -v): a run that tries to hold more fails instead
// (std::bad_alloc, or an abort when nothing catches it). Empty in
// AddressSanitizer builds, whose runtime reserves far more for itself.
std::vector<std::string> AddressSpaceLimit(int64_t bytes);

// Path of the built binary and of the source tree.
std::string VexBinary();
std::string SourceDir();

// Writes a file (creating parent directories); aborts the test on failure.
void WriteTestFile(const std::string& path, const std::string& content, int mode = 0644);

}  // namespace vex::testing
