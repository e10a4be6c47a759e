// What the benchmarks share: timing a child process, medians, and the
// synthetic skills of vex_skillgen.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vex::bench {

struct Measured {
  double seconds = 0;
  long max_rss_kib = 0;
  int exit_code = -1;
  std::string err;
};

// Runs argv in `cwd` (the bench's own directory when empty) with extra
// environment, timing the process itself (no shell in between) and reading
// its peak resident set from wait4.
Measured Measure(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& cwd = "");

// Throws std::runtime_error naming `what` and the child's standard error
// when it failed.
const Measured& Check(const Measured& m, const std::string& what);

double Median(std::vector<double> v);

// Writes a deterministic synthetic skill named after the last element of
// `dir` unless `dir` exists (see skillgen.cc).
void GenerateSkill(const std::string& dir, int64_t files, int64_t bytes, double compressible = 0.7);

}  // namespace vex::bench
