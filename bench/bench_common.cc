/*
 * Times a command run as a child process and builds the input trees for the benchmarks. Measure
 * records a failed command in its result instead of throwing. Check turns that into an exception,
 * which is how GenerateSkill stops when the generator fails.
 */
#include "bench_common.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/files.h"

namespace vex::bench {

namespace fs = std::filesystem;

Measured Measure(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& cwd) {
  Measured m;
  std::string err_path = fs::temp_directory_path() / ("vex-bench-err-" + std::to_string(::getpid()));
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    std::FILE* err = std::freopen(err_path.c_str(), "w", stderr);
    (void)err;
    // freopen first flushes the stdout buffer inherited from the parent, so text the caller left
    // unflushed would print twice.
    std::FILE* out = std::freopen("/dev/null", "w", stdout);
    (void)out;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.max_rss_kib = usage.ru_maxrss;
  // A child killed by a signal has no exit status; -1 makes Check reject it too.
  m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (m.exit_code != 0) {
    auto text = vex::base::ReadFile(err_path);
    if (text.ok()) m.err = *text;
  }
  ::unlink(err_path.c_str());
  return m;
}

// Returns its own argument, so a temporary must be used or copied within the same full expression.
const Measured& Check(const Measured& m, const std::string& what) {
  if (m.exit_code != 0) throw std::runtime_error(what + " failed: " + m.err);
  return m;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count takes the upper middle: 1, 2, 3, 4 gives index 2, so 3.
  return v.empty() ? 0 : v[v.size() / 2];
}

void GenerateSkill(const std::string& dir, int64_t files, int64_t bytes, double compressible) {
  // An existing tree is reused whatever its size, so callers sharing `dir` must pass the same
  // arguments.
  if (fs::exists(dir)) return;
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, "%.2f", compressible);
  Check(
      Measure({VEX_SKILLGEN, "--out", dir, "--files", std::to_string(files), "--bytes", std::to_string(bytes),
               "--compressible", fraction, "--seed", "42", "--name", fs::path(dir).filename().string()},
              {}),
      "generate " + dir);
}

}  // namespace vex::bench
