// Writes a synthetic skill directory, the same bytes for the same arguments:
//
//   vex_skillgen --out DIR [--files N] [--bytes TOTAL] [--compressible FRACTION]
//                [--seed S] [--name NAME]
//
// SKILL.md comes first; the other files are spread over a few nested
// directories with sizes drawn from a long-tailed distribution and scaled to
// TOTAL bytes. FRACTION of each file is word text (compresses well), the rest
// random bytes (does not compress).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

 private:
  uint64_t state_;
};

struct Options {
  std::string out;
  std::string name = "bench-skill";
  int64_t files = 10;
  int64_t bytes = 50 * 1024;
  double compressible = 0.7;
  uint64_t seed = 1;
};

const char* const kWords[] = {"skill", "agent", "registry", "layer",  "manifest", "digest", "publish",
                              "the",   "of",    "and",      "tool",   "context",  "memory", "function",
                              "data",  "value", "return",   "string", "vector",   "install"};

bool MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Writes `size` bytes: text for the compressible share, then random bytes,
// alternating in 4 KiB pieces so both kinds spread through the file.
bool WriteContent(const std::string& path, int64_t size, double compressible, Rng& rng) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  std::string chunk;
  int64_t left = size;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, 4096));
    chunk.clear();
    if (rng.Unit() < compressible) {
      while (chunk.size() < n) {
        chunk += kWords[rng.Next() % (sizeof kWords / sizeof kWords[0])];
        chunk += (rng.Next() % 12 == 0) ? '\n' : ' ';
      }
      chunk.resize(n);
    } else {
      while (chunk.size() < n) {
        uint64_t r = rng.Next();
        chunk.append(reinterpret_cast<const char*>(&r), std::min<size_t>(8, n - chunk.size()));
      }
    }
    f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    left -= static_cast<int64_t>(n);
  }
  return static_cast<bool>(f);
}

int Usage() {
  std::fprintf(stderr,
               "usage: vex_skillgen --out DIR [--files N] [--bytes TOTAL] [--compressible FRACTION] "
               "[--seed S] [--name NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--out")
      o.out = value;
    else if (key == "--files")
      o.files = std::max<int64_t>(1, std::atoll(value.c_str()));
    else if (key == "--bytes")
      o.bytes = std::max<int64_t>(0, std::atoll(value.c_str()));
    else if (key == "--compressible")
      o.compressible = std::atof(value.c_str());
    else if (key == "--seed")
      o.seed = std::strtoull(value.c_str(), nullptr, 10);
    else if (key == "--name")
      o.name = value;
    else
      return Usage();
  }
  if (o.out.empty() || argc % 2 == 0) return Usage();
  if (!MakeDirs(o.out)) {
    std::perror(o.out.c_str());
    return 1;
  }
  Rng rng(o.seed);
  std::string skill_md = "---\nname: " + o.name +
                         "\ndescription: Synthetic skill for benchmarks\nversion: 1.0.0\nlicense: MIT\n---\n"
                         "# " +
                         o.name + "\n\nGenerated content.\n";
  {
    std::ofstream f(o.out + "/SKILL.md", std::ios::binary | std::ios::trunc);
    f << skill_md;
    if (!f) return 1;
  }
  // Long-tailed weights (Pareto-like), scaled so the sizes add up to the total.
  int64_t others = o.files - 1;
  int64_t budget = std::max<int64_t>(0, o.bytes - static_cast<int64_t>(skill_md.size()));
  std::vector<double> weights(static_cast<size_t>(others));
  double sum = 0;
  for (double& w : weights) {
    w = 1.0 / std::pow(1.0 - rng.Unit() * 0.999, 1.2);
    sum += w;
  }
  int64_t written = 0;
  for (int64_t i = 0; i < others; ++i) {
    int64_t size = (i + 1 == others) ? budget - written
                                     : static_cast<int64_t>(static_cast<double>(budget) * weights[i] / sum);
    size = std::max<int64_t>(0, size);
    written += size;
    std::string dir = o.out + "/d" + std::to_string(i % 4) + "/s" + std::to_string(i % 3);
    if (!MakeDirs(dir)) return 1;
    if (!WriteContent(dir + "/file" + std::to_string(i) + ".txt", size, o.compressible, rng)) {
      std::perror(dir.c_str());
      return 1;
    }
  }
  return 0;
}
