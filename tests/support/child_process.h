// A long-running child process for tests (a server), tied to the test
// process: it gets SIGKILL when the thread that started it exits, and the
// destructor stops it. Its standard output and error go to a log file that
// the caller can poll, e.g. for the line announcing the listening port.
//
// Not thread-safe; owned by one harness.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vex::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (an absolute path, or a name looked up in PATH) with the
  // current environment plus `env`. Returns an error text, empty on success.
  std::string Start(const std::vector<std::string>& argv, const std::string& log_file,
                    const std::map<std::string, std::string>& env = {});

  // Polls the log until a line holds `needle`; returns that line, or nullopt
  // when the child exits or the time runs out first.
  std::optional<std::string> WaitForLine(const std::string& needle, std::chrono::milliseconds timeout);

  bool Running();
  // SIGTERM, a short grace period, then SIGKILL; reaps the child.
  void Stop();

  // The log's contents (the last `max_bytes`), for error messages.
  std::string LogTail(size_t max_bytes = 4000) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string log_file_;
};

// Full path of an executable found in PATH (or the name itself when it holds
// a slash and is executable); empty when not found.
std::string FindExecutable(const std::string& name);

}  // namespace vex::testing
