#include "wan.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/tree.h"
#include "bench_common.h"
#include "support/child_process.h"

namespace vex::bench {

namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ProcessResult;
using testing::RegistryHarness;

constexpr char kNs[] = "wan";

// The synthetic skills: the names, file counts and sizes of the 17 skills of
// a public collection (anthropics/skills), each with the share of word text
// that makes its layer compress about as the original's does (canvas-design
// carries fonts, theme-factory PDFs; the office skills' XML schemas
// compress further than word text can, so they are all text).
struct SkillShape {
  const char* name;
  int64_t files;
  int64_t bytes;
  double text;
};
constexpr SkillShape kRealShapes[] = {
    {"algorithmic-art", 4, 67976, 0.9},
    {"brand-guidelines", 2, 17676, 0.85},
    {"canvas-design", 83, 5562195, 0.65},
    {"claude-api", 66, 887635, 0.85},
    {"doc-coauthoring", 1, 19911, 0.85},
    {"docx", 61, 1170455, 1.0},
    {"frontend-design", 2, 22530, 0.8},
    {"internal-comms", 6, 30585, 0.85},
    {"mcp-builder", 10, 134044, 0.85},
    {"pdf", 12, 66884, 0.85},
    {"pptx", 59, 1175000, 1.0},
    {"skill-creator", 18, 249568, 0.9},
    {"slack-gif-creator", 7, 51889, 0.85},
    {"theme-factory", 13, 152286, 0.25},
    {"web-artifacts-builder", 5, 54032, 0.5},
    {"webapp-testing", 6, 34682, 0.9},
    {"xlsx", 54, 1138119, 1.0},
};

// One vex_latency_relay in front of the registry.
class Relay {
 public:
  Relay(const std::string& target, int rtt_ms, const std::string& log) {
    std::string err =
        child_.Start({VEX_LATENCY_RELAY, "--to", target, "--rtt-ms", std::to_string(rtt_ms)}, log);
    if (!err.empty()) throw std::runtime_error("relay: " + err);
    auto line = child_.WaitForLine("listening on ", std::chrono::seconds(10));
    if (!line) throw std::runtime_error("relay did not start: " + child_.LogTail());
    host_ = line->substr(line->find("listening on ") + 13);
  }
  // "127.0.0.1:PORT"
  const std::string& host() const { return host_; }
  // Connections accepted so far.
  int Connections() const {
    std::string tail = child_.LogTail(200);
    size_t at = tail.rfind("connection ");
    return at == std::string::npos ? 0 : std::atoi(tail.c_str() + at + 11);
  }

 private:
  ChildProcess child_;
  std::string host_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The medians of one scenario: the tool through the delayed and the
// undelayed relay, and the peer through the delayed one.
struct WanFigures {
  std::vector<double> far, near, peer;
  std::vector<double> connections;  // of the tool's delayed runs
};

class WanBench {
 public:
  WanBench(const WanConfig& cfg, RegistryHarness& h)
      : cfg_(cfg),
        h_(h),
        near_(h.host(), 0, cfg.work + "/relay-near.log"),
        far_(h.host(), cfg.rtt_ms, cfg.work + "/relay-far.log") {
    fs::create_directories(cfg_.work + "/home");
    env_ = {{"HOME", cfg_.work + "/home"}, {"SSL_CERT_FILE", h_.ca_file()}};
  }

  bool Run(const std::string& name) {
    if (name == "wan-install") return Install();
    if (name == "wan-publish") return Publish();
    if (name == "wan-update") return Update();
    if (name == "wan-large-publish") return LargePublish();
    if (name == "wan-restore") return Restore();
    std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
    return true;
  }

 private:
  // ---- The skills ----

  // Skill directories by name: the given folder's, or synthetic ones.
  const std::map<std::string, std::string>& Skills() {
    if (!skills_.empty()) return skills_;
    if (!cfg_.skills_dir.empty()) {
      for (const auto& entry : fs::directory_iterator(cfg_.skills_dir)) {
        if (fs::exists(entry.path() / "SKILL.md")) skills_[entry.path().filename()] = entry.path();
      }
    } else {
      for (const SkillShape& shape : kRealShapes) {
        std::string dir = cfg_.work + "/wan-skills/" + shape.name;
        fs::create_directories(fs::path(dir).parent_path());
        GenerateSkill(dir, shape.files, shape.bytes, shape.text);
        skills_[shape.name] = dir;
      }
    }
    if (skills_.empty()) throw std::runtime_error("no skills in " + cfg_.skills_dir);
    return skills_;
  }

  std::string SmallSkill() {
    const auto& all = Skills();
    if (!cfg_.install_skill.empty()) return cfg_.install_skill;
    return all.count("pdf") ? "pdf" : all.begin()->first;
  }

  // Publishes every skill once as wan/<name>:1.0.0, straight to the registry.
  void Seed() {
    if (seeded_) return;
    // Unvalidated: a real skill may break a rule (a long description) and still be worth timing.
    for (const auto& [name, dir] : Skills()) {
      Check(Publish(h_.host(), dir, name, {"--skip-validation"}), "seed publish " + name);
    }
    seeded_ = true;
  }

  // ---- The tool ----

  // The registry and credentials come from the environment, which every
  // command reads (update has no --registry flag).
  Measured Vex(std::vector<std::string> args, const std::string& host, const std::string& cwd = "") {
    std::vector<std::string> argv = {cfg_.vex};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--quiet");
    std::map<std::string, std::string> env = env_;
    env["VEX_SKILL_REGISTRY"] = host;
    env["REGISTRY_USERNAME"] = h_.username();
    env["REGISTRY_PASSWORD"] = h_.password();
    return Measure(argv, env, cwd);
  }

  Measured Publish(const std::string& host, const std::string& dir, const std::string& repo,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"publish",   "--dir", dir,           "--name", repo,
                                     "--version", "1.0.0", "--namespace", kNs};
    args.insert(args.end(), extra.begin(), extra.end());
    return Vex(args, host);
  }

  Measured InstallInto(const std::string& host, const std::string& name, const std::string& workdir) {
    base::RemoveTree(workdir);
    fs::create_directories(workdir);
    return Vex({"install", name, "--version", "1.0.0", "--namespace", kNs}, host, workdir);
  }

  // The tool's command (given the registry host) through the undelayed and
  // the delayed relay, then the peer through the delayed one (`peer` returns
  // its seconds), `runs` times interleaved; the delayed runs' connections
  // are counted.
  WanFigures Compare(const std::string& what, const std::function<Measured(const std::string&)>& vex,
                     const std::function<double()>& peer) {
    WanFigures f;
    for (int i = 0; i < cfg_.runs; ++i) {
      f.near.push_back(Check(vex(near_.host()), what).seconds);
      int before = far_.Connections();
      f.far.push_back(Check(vex(far_.host()), what).seconds);
      f.connections.push_back(far_.Connections() - before);
      f.peer.push_back(peer());
    }
    return f;
  }

  // ---- The peers ----

  std::string DockerRef(const std::string& host, const std::string& repo_and_tag) const {
    return "docker://" + host + "/" + kNs + "/" + repo_and_tag;
  }

  double Skopeo(const std::vector<std::string>& args) {
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = h_.Skopeo(args);
    if (r.exit_code != 0) throw std::runtime_error("skopeo " + args[0] + ": " + r.err);
    return Seconds(start);
  }

  // ---- The scenarios ----

  bool Install() {
    Seed();
    const std::string name = SmallSkill();
    const std::string work = cfg_.work + "/wan-install-vex";
    WanFigures f = Compare(
        "install", [&](const std::string& host) { return InstallInto(host, name, work); },
        [&] { return SkopeoInstall({name}); });
    return Report("wan install " + name + " vs skopeo+tar", f, 5.5, 0.5);
  }

  bool Publish() {
    Seed();
    const std::string name = SmallSkill();
    const std::string dir = Skills().at(name);
    const std::string layout = cfg_.work + "/wan-publish-layout";
    fs::remove_all(layout);
    Skopeo({"copy", "--quiet", DockerRef(h_.host(), name + ":1.0.0"), "oci:" + layout + ":1.0.0"});
    WanFigures f = Compare(
        "publish", [&](const std::string& host) { return Publish(host, dir, Fresh("pub")); },
        [&] {
          return Skopeo({"copy", "--quiet", "oci:" + layout + ":1.0.0",
                         DockerRef(far_.host(), Fresh("pub-skopeo") + ":1.0.0")});
        });
    return Report("wan publish " + name + " vs skopeo copy", f, 6.5, 0.4);
  }

  bool Update() {
    const std::string work = InstallAll("wan-update");
    WanFigures f = Compare(
        "update",
        [&](const std::string& host) {
          return Vex({"update", "--all", "--check-only"}, host, work);
        },
        [&] {
          auto start = std::chrono::steady_clock::now();
          for (const auto& [name, dir] : Skills()) Skopeo({"list-tags", DockerRef(far_.host(), name)});
          return Seconds(start);
        });
    return Report("wan update --all (" + std::to_string(Skills().size()) + ") vs list-tags", f, -1, 0.1);
  }

  // A teammate's `restore` of every skill from the lock file alone, against
  // an `install` of each skill in turn: on the registry itself, then through
  // the delayed link. A lock records the registry it was installed from, so
  // each way to the registry has a lock of its own, made by those installs.
  bool Restore() {
    Seed();
    const std::string installs = cfg_.work + "/wan-restore-installs", restores = cfg_.work + "/wan-restore";
    std::vector<double> local_installs, local_restores;
    for (int i = 0; i < cfg_.runs; ++i) {
      local_installs.push_back(InstallEach(h_.host(), installs));
      local_restores.push_back(RestoreFrom(h_.host(), installs, restores).seconds);
    }
    const double ratio = Median(local_restores) / Median(local_installs);
    const bool local_pass = ratio <= 0.35;
    std::printf("%-40s vex %.3fs  17 installs %.3fs  ratio %.2f   bars <= 0.35   %s\n",
                ("restore (" + std::to_string(Skills().size()) + ") on the registry").c_str(),
                Median(local_restores), Median(local_installs), ratio, local_pass ? "PASS" : "FAIL");
    std::fflush(stdout);  // before the next fork, or the children print it again

    const std::string near_lock = cfg_.work + "/wan-restore-near", far_lock = cfg_.work + "/wan-restore-far";
    InstallEach(near_.host(), near_lock);
    InstallEach(far_.host(), far_lock);
    WanFigures f = Compare(
        "restore",
        [&](const std::string& host) {
          return RestoreFrom(host, host == near_.host() ? near_lock : far_lock, restores);
        },
        [&] { return InstallEach(far_.host(), far_lock); });
    const bool wan_pass =
        Report("wan restore (" + std::to_string(Skills().size()) + ") vs installs in turn", f, -1, 0.15);
    return local_pass && wan_pass;
  }

  bool LargePublish() {
    const std::string dir = cfg_.work + "/wan-large-skill";
    GenerateSkill(dir, 20, cfg_.large_mb * 1024 * 1024, 0.0);
    Check(Publish(h_.host(), dir, "large-seed"), "seed publish");
    const std::string layer = StoredLayer("large-seed");
    std::vector<double> loopback, curl;
    WanFigures f = Compare(
        "publish", [&](const std::string& host) { return Publish(host, dir, Fresh("large")); },
        [&] {
          loopback.push_back(Check(Publish(h_.host(), dir, Fresh("large-loop")), "publish").seconds);
          curl.push_back(CurlPut(layer, Fresh("large-curl")));
          return 0.0;
        });
    f.peer = {Median(loopback) + Median(curl)};
    std::printf("  (publish on loopback %.3fs, curl --http1.1 PUT through the link %.3fs)\n",
                Median(loopback), Median(curl));
    return Report("wan publish " + std::to_string(cfg_.large_mb) + " MB vs loopback+curl", f, -1, 1.5);
  }

  // ---- Helpers ----

  // A repository name not used before.
  std::string Fresh(const std::string& what) {
    return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++fresh_);
  }

  // A working directory (under the bench's) whose lock file holds every
  // skill, installed straight from the registry.
  std::string InstallAll(const std::string& name) {
    Seed();
    const std::string work = cfg_.work + "/" + name;
    InstallEach(h_.host(), work);
    return work;
  }

  // Installs every skill, one `install` after another, into an empty
  // `work` through `host`; returns the seconds. Leaves work's lock file.
  double InstallEach(const std::string& host, const std::string& work) {
    base::RemoveTree(work);
    fs::create_directories(work);
    auto start = std::chrono::steady_clock::now();
    for (const auto& [skill, dir] : Skills()) {
      Check(Vex({"install", skill, "--version", "1.0.0", "--namespace", kNs}, host, work),
            "install " + skill);
    }
    return Seconds(start);
  }

  // `restore` through `host` in an empty `work` that holds only the lock
  // file of `installed`.
  Measured RestoreFrom(const std::string& host, const std::string& installed, const std::string& work) {
    base::RemoveTree(work);
    fs::create_directories(work);
    fs::copy_file(installed + "/skill-lock.json", work + "/skill-lock.json");
    return Check(Vex({"restore"}, host, work), "restore");
  }

  // The peer of an install: `skopeo copy` of each skill to an OCI layout and
  // `tar -xzf` of its layer, in turn; returns the seconds.
  double SkopeoInstall(const std::vector<std::string>& names) {
    const std::string layout = cfg_.work + "/wan-skopeo-layout", out = cfg_.work + "/wan-skopeo-tar";
    fs::remove_all(layout);
    base::RemoveTree(out);
    auto start = std::chrono::steady_clock::now();
    for (const std::string& name : names) {
      fs::create_directories(out + "/" + name);
      Skopeo({"copy", "--quiet", DockerRef(far_.host(), name + ":1.0.0"), "oci:" + layout + ":" + name});
      Check(Measure({"tar", "-xzf", LayoutLayer(layout, name), "-C", out + "/" + name}, {}), "tar -xzf");
    }
    return Seconds(start);
  }

  // The layer blob of the image tagged `tag` in an OCI layout.
  static std::string LayoutLayer(const std::string& layout, const std::string& tag) {
    auto index = base::json::Parse(*base::ReadFile(layout + "/index.json"));
    std::string manifest_digest;
    for (const auto& m : (*index)["manifests"]) {
      auto annotations = m.find("annotations");
      if (annotations != m.end() && annotations->value("org.opencontainers.image.ref.name", "") == tag) {
        manifest_digest = m.at("digest").get<std::string>();
      }
    }
    auto manifest = base::json::Parse(*base::ReadFile(layout + "/blobs/sha256/" + manifest_digest.substr(7)));
    return layout + "/blobs/sha256/" + (*manifest)["layers"][0]["digest"].get<std::string>().substr(7);
  }

  // The file in the registry's storage that holds the layer of wan/<repo>:1.0.0.
  std::string StoredLayer(const std::string& repo) {
    ProcessResult r = h_.Skopeo({"inspect", "--raw", DockerRef(h_.host(), repo + ":1.0.0")});
    if (r.exit_code != 0) throw std::runtime_error("skopeo inspect: " + r.err);
    auto manifest = base::json::Parse(r.out);
    layer_digest_ = (*manifest)["layers"][0]["digest"].get<std::string>();
    const std::string hex = layer_digest_.substr(7);
    return h_.storage_dir() + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
  }

  // Times `curl --http1.1` PUTting the layer through the delayed link into
  // an upload session opened beforehand (untimed).
  double CurlPut(const std::string& layer, const std::string& repo) {
    const std::string creds = h_.username() + ":" + h_.password();
    ProcessResult post = h_.Curl({"-si", "--http1.1", "-u", creds, "-X", "POST",
                                  "https://" + far_.host() + "/v2/" + kNs + "/" + repo + "/blobs/uploads/"});
    std::string location;
    for (const std::string& line : base::Split(post.out, '\n')) {
      if (base::ToLowerASCII(line).rfind("location:", 0) == 0)
        location = std::string(base::TrimSpace(line.substr(9)));
    }
    if (location.empty()) throw std::runtime_error("upload session: " + post.out + post.err);
    return Check(Measure({"curl", "-sSf", "-o", "/dev/null", "--http1.1", "--cacert", h_.ca_file(), "-u",
                          creds, "-H", "Content-Type: application/octet-stream", "-T", layer,
                          location + "&digest=" + layer_digest_},
                         {}),
                 "curl PUT")
        .seconds;
  }

  // Prints one scenario's line; bars < 0 are not checked.
  bool Report(const std::string& label, const WanFigures& f, double rtt_bar, double ratio_bar) {
    const double far = Median(f.far), near = Median(f.near), peer = Median(f.peer);
    const double rtts = (far - near) / (cfg_.rtt_ms / 1000.0);
    const double ratio = peer > 0 ? far / peer : 0;
    const bool pass = (rtt_bar < 0 || rtts <= rtt_bar) && ratio <= ratio_bar;
    std::string bars = rtt_bar < 0 ? "" : base::Sprintf("<= %.1f RTT, ", rtt_bar);
    std::printf("%-40s vex %.3fs (+%.1f RTT, %.0f conn)  peer %.3fs  ratio %.2f   bars %s<= %.2f   %s\n",
                label.c_str(), far, rtts, Median(f.connections), peer, ratio, bars.c_str(), ratio_bar,
                pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass;
  }

  const WanConfig& cfg_;
  RegistryHarness& h_;
  Relay near_, far_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> skills_;
  bool seeded_ = false;
  int fresh_ = 0;
  std::string layer_digest_;
};

}  // namespace

bool IsWanScenario(const std::string& name) { return name.rfind("wan-", 0) == 0; }

bool RunWanScenarios(const WanConfig& cfg, RegistryHarness& h, const std::vector<std::string>& names) {
  WanBench bench(cfg, h);
  std::printf("WAN scenarios through a relay adding %d ms of round-trip time, %d runs each, medians\n",
              cfg.rtt_ms, cfg.runs);
  std::fflush(stdout);  // before the next fork, or the children print it again
  bool ok = true;
  for (const std::string& name : names) ok &= bench.Run(name);
  return ok;
}

}  // namespace vex::bench
