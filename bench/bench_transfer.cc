// Publish and install benchmarks: starts a private test registry and measures, side by
// side in one run, the built vex-skill against reference tools:
//
//   small  publish of a ~50 KB, 10-file skill vs `skopeo copy` of the same
//          artifact from an OCI layout (no bar: on loopback this measures
//          process start-up and the registry's password hashing; the WAN
//          scenarios below hold the small-skill bars)
//   large  publish of a 200 MB skill vs `tar -cf - DIR | gzip -6 >/dev/null`
//          on the same tree (bar: ratio <= 0.6)
//   threads  the layer digest of the 200 MB skill published on one core
//          (`taskset -c 0`) and on all of them (bar: the same digest)
//   rss    peak resident memory of a 1 GiB publish (bar: < 20 MiB)
//   small-install  install of the small skill vs `skopeo copy` to an OCI
//          layout plus `tar -xzf` of its layer (no bar, as for small)
//   large-install  install of the 200 MB skill vs `curl` of the layer blob
//          piped into `tar -xzf` (bar: ratio <= 1.0)
//   rss-install    peak resident memory of a 1 GiB install (bar: < 20 MiB)
//   deep-install   install of a layer of 5,000 entries, 2,000 directories
//          deep vs `tar -xzf` of the same layer (bar: ratio <= 2.0); GNU tar
//          cannot create paths longer than PATH_MAX, which 3,000 levels of
//          "d/" are, so the 3,000-level layer is timed for vex-skill alone
//          (the time must stay in proportion to the entries)
//   update-all     `update --all --check-only` over 18 installed skills
//          (time only; compare two binaries with --vex)
//   wan-install, wan-publish, wan-update, wan-large-publish, wan-restore
//          the same through a link with a round-trip time, next to the
//          peers (bench/wan.h)
//
//   vex_bench [--scenarios small,large,threads,rss,small-install,large-install,rss-install,
//                          deep-install,update-all,wan-install,wan-publish,wan-update,
//                          wan-large-publish,wan-restore]
//             [--runs N] [--large-mb MB] [--rss-mb MB] [--work DIR] [--vex PATH]
//             [--rtt-ms MS] [--skills DIR] [--install-skill NAME] [--wan-mb MB]
//
// --skills names a folder of real skills (one per subfolder) for the WAN
// scenarios; without it they use 17 synthetic ones of real skills' sizes.
// Each timed pair runs interleaved, N times; medians are compared. Every
// publish goes to a fresh repository so that no blob is skipped. --vex runs
// another build of the tool (for example the one before a change) against
// the same references.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/tree.h"
#include "bench_common.h"
#include "support/process.h"
#include "support/registry_harness.h"
#include "wan.h"

namespace {

namespace fs = std::filesystem;
using vex::testing::ProcessOptions;
using vex::testing::ProcessResult;
using vex::testing::RegistryHarness;
using namespace vex::bench;  // NOLINT(google-build-using-namespace): the bench's own helpers

struct Config {
  std::vector<std::string> scenarios = {
      "small",         "large",       "threads",           "rss",        "small-install",
      "large-install", "rss-install", "deep-install",      "update-all", "wan-install",
      "wan-publish",   "wan-update",  "wan-large-publish", "wan-restore"};
  int runs = 5;
  vex::bench::WanConfig wan;
  int64_t large_mb = 200;
  int64_t rss_mb = 1024;
  std::string work;
  std::string vex = vex::testing::VexBinary();
};

// Writes a gzip-compressed tar of 5,001 entries: SKILL.md, a chain of
// `depth` directories, then 5,000 - depth files placed on the way back up, in
// the order a depth-first walk lists them. Arguments: path, depth.
constexpr char kDeepLayerScript[] = R"(
import gzip, io, sys, tarfile
depth = int(sys.argv[2])
files = 5000 - depth
with gzip.GzipFile(sys.argv[1], "wb", mtime=0) as gz:
    with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as t:
        def add(name, data=None):
            info = tarfile.TarInfo(name)
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                t.addfile(info)
            else:
                info.size, info.mode = len(data), 0o644
                t.addfile(info, io.BytesIO(data))
        add("SKILL.md", b"---\nname: deep\n---\n")
        for level in range(1, depth + 1):
            add("d/" * (level - 1) + "d")
        for i in range(files):
            add("d/" * (depth - i * depth // files) + "f%d" % i, b"x")
)";

class Bench {
 public:
  Bench(const Config& cfg, RegistryHarness& h) : cfg_(cfg), h_(h) {
    fs::create_directories(cfg_.work + "/home");
    env_ = {{"HOME", cfg_.work + "/home"}, {"SSL_CERT_FILE", h_.ca_file()}};
  }

  void Generate(const std::string& dir, int64_t files, int64_t bytes) { GenerateSkill(dir, files, bytes); }

  Measured Publish(const std::string& dir, const std::string& repo,
                   const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    std::vector<std::string> publish = {
        cfg_.vex,  "publish",     "--dir", dir,  "--name",      repo, "--version",   "1.0.0",  "--registry",
        h_.host(), "--namespace", "bench", "-u", h_.username(), "-p", h_.password(), "--quiet"};
    argv.insert(argv.end(), publish.begin(), publish.end());
    return Measure(argv, env_);
  }

  void Small() {
    const std::string dir = cfg_.work + "/small-skill";
    Generate(dir, 10, 50 * 1024);
    Check(Publish(dir, "small-seed"), "seed publish");
    const std::string layout = cfg_.work + "/small-layout";
    fs::remove_all(layout);
    ProcessResult copied =
        h_.Skopeo({"copy", "--quiet", h_.DockerRef("bench/small-seed:1.0.0"), "oci:" + layout + ":1.0.0"});
    if (copied.exit_code != 0) throw std::runtime_error("skopeo copy to layout: " + copied.err);

    std::vector<double> vex_times, skopeo_times;
    for (int i = 0; i < cfg_.runs; ++i) {
      vex_times.push_back(Check(Publish(dir, "small-vex-" + Stamp(i)), "publish").seconds);
      auto start = std::chrono::steady_clock::now();
      ProcessResult r = h_.Skopeo({"copy", "--quiet", "oci:" + layout + ":1.0.0",
                                   h_.DockerRef("bench/small-skopeo-" + Stamp(i) + ":1.0.0")});
      if (r.exit_code != 0) throw std::runtime_error("skopeo copy: " + r.err);
      skopeo_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    Report("small publish vs skopeo copy", Median(vex_times), Median(skopeo_times), -1);
  }

  void Large() {
    const std::string dir = cfg_.work + "/large-skill";
    Generate(dir, 200, cfg_.large_mb * 1024 * 1024);
    std::vector<double> vex_times, tar_times;
    for (int i = 0; i < cfg_.runs; ++i) {
      tar_times.push_back(
          Check(Measure({"sh", "-c", "tar -cf - -C '" + dir + "' . | gzip -6 > /dev/null"}, {}), "tar|gzip")
              .seconds);
      vex_times.push_back(Check(Publish(dir, "large-vex-" + Stamp(i)), "publish").seconds);
    }
    Report("large publish vs tar|gzip -6", Median(vex_times), Median(tar_times), 0.6);
  }

  void Rss() {
    const std::string dir = cfg_.work + "/rss-skill";
    Generate(dir, 300, cfg_.rss_mb * 1024 * 1024);
    Measured m = Check(Publish(dir, "rss-vex-" + Stamp(0)), "publish");
    double mib = static_cast<double>(m.max_rss_kib) / 1024.0;
    std::printf("%-34s peak RSS %.1f MiB (%lld MiB skill)   bar < 20 MiB   %s\n", "rss of large publish", mib,
                static_cast<long long>(cfg_.rss_mb), mib < 20.0 ? "PASS" : "FAIL");
    std::fflush(stdout);
    failed_ |= mib >= 20.0;
  }

  // Installs bench/<repo>:1.0.0 into a fresh working directory.
  Measured Install(const std::string& repo, const std::string& workdir) {
    vex::base::RemoveTree(workdir);
    fs::create_directories(workdir);
    return Measure({cfg_.vex, "install", repo, "--version", "1.0.0", "--registry", h_.host(), "--namespace",
                    "bench", "-u", h_.username(), "-p", h_.password(), "--quiet"},
                   env_, workdir);
  }

  // The digest of the one layer of bench/<repo>:1.0.0.
  std::string LayerDigest(const std::string& repo) {
    ProcessResult r = h_.Skopeo({"inspect", "--raw", h_.DockerRef("bench/" + repo + ":1.0.0")});
    if (r.exit_code != 0) throw std::runtime_error("skopeo inspect: " + r.err);
    auto manifest = vex::base::json::Parse(r.out);
    if (!manifest.ok()) throw std::runtime_error("manifest: " + manifest.status().message());
    return (*manifest)["layers"][0]["digest"].get<std::string>();
  }

  void SmallInstall() {
    const std::string dir = cfg_.work + "/small-skill";
    Generate(dir, 10, 50 * 1024);
    const std::string repo = "small-install-" + Stamp(0);
    Check(Publish(dir, repo), "seed publish");
    const std::string digest = LayerDigest(repo);
    std::vector<double> vex_times, ref_times;
    for (int i = 0; i < cfg_.runs; ++i) {
      vex_times.push_back(Check(Install(repo, cfg_.work + "/small-install-vex"), "install").seconds);
      const std::string layout = cfg_.work + "/small-install-layout";
      const std::string out = cfg_.work + "/small-install-tar";
      fs::remove_all(layout);
      fs::remove_all(out);
      fs::create_directories(out);
      auto start = std::chrono::steady_clock::now();
      ProcessResult r = h_.Skopeo(
          {"copy", "--quiet", h_.DockerRef("bench/" + repo + ":1.0.0"), "oci:" + layout + ":1.0.0"});
      if (r.exit_code != 0) throw std::runtime_error("skopeo copy: " + r.err);
      std::string blob = layout + "/blobs/sha256/" + digest.substr(7);
      Check(Measure({"tar", "-xzf", blob, "-C", out}, {}), "tar -xzf");
      ref_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    Report("small install vs skopeo copy+tar", Median(vex_times), Median(ref_times), -1);
  }

  void LargeInstall() {
    const std::string dir = cfg_.work + "/large-skill";
    Generate(dir, 200, cfg_.large_mb * 1024 * 1024);
    const std::string repo = "large-install-" + Stamp(0);
    Check(Publish(dir, repo), "seed publish");
    const std::string url = "https://" + h_.host() + "/v2/bench/" + repo + "/blobs/" + LayerDigest(repo);
    const std::string out = cfg_.work + "/large-install-tar";
    std::vector<double> vex_times, ref_times;
    for (int i = 0; i < cfg_.runs; ++i) {
      fs::remove_all(out);
      fs::create_directories(out);
      ref_times.push_back(
          Check(Measure({"sh", "-c",
                         "curl -sSf --cacert '" + h_.ca_file() + "' -u '" + h_.username() + ":" +
                             h_.password() + "' '" + url + "' | tar -xzf - -C '" + out + "'"},
                        {}),
                "curl|tar")
              .seconds);
      vex_times.push_back(Check(Install(repo, cfg_.work + "/large-install-vex"), "install").seconds);
    }
    Report("large install vs curl|tar -xzf", Median(vex_times), Median(ref_times), 1.0);
  }

  void RssInstall() {
    const std::string dir = cfg_.work + "/rss-skill";
    Generate(dir, 300, cfg_.rss_mb * 1024 * 1024);
    const std::string repo = "rss-install-" + Stamp(0);
    Check(Publish(dir, repo), "seed publish");
    Measured m = Check(Install(repo, cfg_.work + "/rss-install-vex"), "install");
    double mib = static_cast<double>(m.max_rss_kib) / 1024.0;
    std::printf("%-34s peak RSS %.1f MiB (%lld MiB skill)   bar < 20 MiB   %s\n", "rss of large install", mib,
                static_cast<long long>(cfg_.rss_mb), mib < 20.0 ? "PASS" : "FAIL");
    std::fflush(stdout);
    failed_ |= mib >= 20.0;
  }

  // Pushes a deep layer as bench/<repo>:1.0.0; returns the layer file.
  std::string PushDeepLayer(const std::string& repo, int depth) {
    const std::string layer = cfg_.work + "/deep-layer-" + std::to_string(depth) + ".tar.gz";
    Check(Measure({"python3", "-c", kDeepLayerScript, layer, std::to_string(depth)}, {}), "deep layer");
    auto bytes = vex::base::ReadFile(layer);
    if (!bytes.ok()) throw std::runtime_error(bytes.status().message());
    vex::testing::LayoutBlob config{"application/vnd.oci.empty.v1+json", "{}", {}};
    vex::testing::LayoutBlob blob{"application/vnd.agent.skill.content.v1.tar+gzip",
                                  *bytes,
                                  {{"org.opencontainers.image.title", repo}}};
    const std::string layout = cfg_.work + "/deep-layout";
    vex::base::RemoveTree(layout);
    vex::testing::WriteOciLayout(layout, "1.0.0", vex::testing::BuildManifest(config, {blob}),
                                 {"{}", *bytes});
    ProcessResult pushed =
        h_.Skopeo({"copy", "--quiet", "oci:" + layout + ":1.0.0", h_.DockerRef("bench/" + repo + ":1.0.0")});
    if (pushed.exit_code != 0) throw std::runtime_error("skopeo copy: " + pushed.err);
    return layer;
  }

  void DeepInstall() {
    const std::string repo = "deep-install-" + Stamp(0);
    const std::string layer = PushDeepLayer(repo, 2000);
    const std::string out = cfg_.work + "/deep-install-tar";
    const std::string workdir = cfg_.work + "/deep-install-vex";
    std::vector<double> vex_times, ref_times;
    for (int i = 0; i < cfg_.runs; ++i) {
      vex::base::RemoveTree(out);
      fs::create_directories(out);
      ref_times.push_back(Check(Measure({"tar", "-xzf", layer, "-C", out}, {}), "tar -xzf").seconds);
      vex_times.push_back(Check(Install(repo, workdir), "install").seconds);
    }
    Report("deep install vs tar -xzf", Median(vex_times), Median(ref_times), 2.0);

    const std::string deeper = "deep-install-3000-" + Stamp(0);
    PushDeepLayer(deeper, 3000);
    std::vector<double> times;
    for (int i = 0; i < cfg_.runs; ++i) times.push_back(Check(Install(deeper, workdir), "install").seconds);
    std::printf("%-34s vex %.3fs  (no reference: tar cannot create these paths)\n",
                "deep install, 3,000 levels", Median(times));
    std::fflush(stdout);  // before the next fork, or the children print it again
    vex::base::RemoveTree(workdir);
  }

  // The same tree gives the same layer whether one core compresses it or all.
  void Threads() {
    const std::string dir = cfg_.work + "/large-skill";
    Generate(dir, 200, cfg_.large_mb * 1024 * 1024);
    const std::string one = "threads-one-" + Stamp(0), all = "threads-all-" + Stamp(0);
    Check(Publish(dir, one, {"taskset", "-c", "0"}), "publish on one core");
    Check(Publish(dir, all), "publish on every core");
    const std::string a = LayerDigest(one), b = LayerDigest(all);
    std::printf("%-34s one core %s  all cores %s   %s\n", "layer digest by thread count",
                a.substr(0, 19).c_str(), b.substr(0, 19).c_str(), a == b ? "PASS" : "FAIL");
    std::fflush(stdout);
    failed_ |= a != b;
  }

  // `update --all --check-only` over 18 installed skills, one tag listing each.
  void UpdateAll() {
    constexpr int kSkills = 18;
    const std::string workdir = cfg_.work + "/update-all";
    vex::base::RemoveTree(workdir);
    fs::create_directories(workdir);
    for (int i = 0; i < kSkills; ++i) {
      const std::string name = "update-all-" + Stamp(i);
      const std::string dir = cfg_.work + "/" + name;
      Generate(dir, 3, 4 * 1024);
      Check(Publish(dir, name), "seed publish");
      Check(Measure({cfg_.vex, "install", name, "--version", "1.0.0", "--registry", h_.host(), "--namespace",
                     "bench", "-u", h_.username(), "-p", h_.password(), "--quiet"},
                    env_, workdir),
            "install");
    }
    std::vector<double> times;
    for (int i = 0; i < cfg_.runs; ++i) {
      times.push_back(Check(Measure({cfg_.vex, "update", "--all", "--check-only", "-u", h_.username(), "-p",
                                     h_.password(), "--quiet"},
                                    env_, workdir),
                            "update --all --check-only")
                          .seconds);
    }
    std::printf("%-34s vex %.3fs (%d skills)\n", "update --all --check-only", Median(times), kSkills);
    std::fflush(stdout);
  }

  bool failed() const { return failed_; }

 private:
  // Fresh repository names per process run.
  std::string Stamp(int i) const { return std::to_string(::getpid()) + "-" + std::to_string(i); }

  // A bar below 0 is not checked.
  void Report(const std::string& name, double ours, double reference, double bar) {
    double ratio = reference > 0 ? ours / reference : 0;
    if (bar < 0) {
      std::printf("%-34s vex %.3fs  reference %.3fs  ratio %.2f\n", name.c_str(), ours, reference, ratio);
      std::fflush(stdout);
      return;
    }
    std::printf("%-34s vex %.3fs  reference %.3fs  ratio %.2f   bar <= %.2f   %s\n", name.c_str(), ours,
                reference, ratio, bar, ratio <= bar ? "PASS" : "FAIL");
    std::fflush(stdout);
    failed_ |= ratio > bar;
  }

  const Config& cfg_;
  RegistryHarness& h_;
  std::map<std::string, std::string> env_;
  bool failed_ = false;
};

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--scenarios")
      cfg.scenarios = SplitComma(value);
    else if (key == "--runs")
      cfg.runs = std::max(1, std::atoi(value.c_str()));
    else if (key == "--large-mb")
      cfg.large_mb = std::atoll(value.c_str());
    else if (key == "--rss-mb")
      cfg.rss_mb = std::atoll(value.c_str());
    else if (key == "--work")
      cfg.work = value;
    else if (key == "--vex")
      cfg.vex = value;
    else if (key == "--rtt-ms")
      cfg.wan.rtt_ms = std::max(1, std::atoi(value.c_str()));
    else if (key == "--skills")
      cfg.wan.skills_dir = value;
    else if (key == "--install-skill")
      cfg.wan.install_skill = value;
    else if (key == "--wan-mb")
      cfg.wan.large_mb = std::atoll(value.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  std::optional<vex::base::TempDir> scratch;
  if (cfg.work.empty()) {
    auto dir = vex::base::TempDir::Create("vex-bench-");
    if (!dir.ok()) {
      std::fprintf(stderr, "%s\n", dir.status().message().c_str());
      return 1;
    }
    scratch.emplace(std::move(*dir));
    cfg.work = scratch->path();
  }
  try {
    auto harness = RegistryHarness::Start();
    Bench bench(cfg, *harness);
    std::vector<std::string> wan;
    for (const std::string& s : cfg.scenarios) {
      if (vex::bench::IsWanScenario(s))
        wan.push_back(s);
      else if (s == "small")
        bench.Small();
      else if (s == "large")
        bench.Large();
      else if (s == "rss")
        bench.Rss();
      else if (s == "small-install")
        bench.SmallInstall();
      else if (s == "large-install")
        bench.LargeInstall();
      else if (s == "rss-install")
        bench.RssInstall();
      else if (s == "deep-install")
        bench.DeepInstall();
      else if (s == "threads")
        bench.Threads();
      else if (s == "update-all")
        bench.UpdateAll();
      else
        std::fprintf(stderr, "unknown scenario %s\n", s.c_str());
    }
    bool wan_ok = true;
    if (!wan.empty()) {
      cfg.wan.runs = cfg.runs;
      cfg.wan.work = cfg.work;
      cfg.wan.vex = cfg.vex;
      wan_ok = vex::bench::RunWanScenarios(cfg.wan, *harness, wan);
    }
    return bench.failed() || !wan_ok ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}
