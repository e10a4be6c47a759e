// Crash safety of install and update: the built binary is killed with
// SIGKILL at random moments while it writes a skill; afterwards the lock file,
// when present, must still load, and an install with --force must bring the
// skill back complete and recorded.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/install_support.h"
#include "skill/lock.h"

extern char** environ;

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

// Starts the built binary in `cwd` with `env` applied over this process's
// environment, output discarded, and sends it SIGKILL after `delay` unless it
// has finished by then.
struct KillOutcome {
  bool killed = false;  // the kill hit a running process
  std::chrono::milliseconds elapsed{0};
};

KillOutcome RunVexAndKill(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::optional<std::string>>& env,
                   std::chrono::milliseconds delay) {
  // Everything the child needs is prepared before fork: only exec-safe calls follow it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{VexBinary()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Poll so a run that ends early is not counted as killed.
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  int status = 0;
  while (elapsed() < delay) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return {false, elapsed()};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return {WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, elapsed()};
}

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegistryHarness& h = RegistryHarness::Shared();
    box_ = std::make_unique<VexSandbox>(h);
    // Temporary layer files of killed runs land here, not in the shared /tmp.
    fs::create_directories(box_->root() + "/tmp");
    box_->env()["TMPDIR"] = box_->root() + "/tmp";
    PushSkill(h, "skills", kName, "1.0.0", box_->root());
    newest_ = PushSkill(h, "skills", kName, "1.1.0", box_->root());
  }

  std::string LockPath() const { return box_->Path("skill-lock.json"); }

  // Marks the installed skill as 1.0.0 so the next update has work to do.
  void PretendOldVersion() {
    auto lock = skill::LoadLock(LockPath());
    ASSERT_TRUE(lock.ok()) << lock.status().message();
    skill::SkillLockEntry* e = lock->FindSkill(kName);
    ASSERT_NE(e, nullptr);
    e->version = "1.0.0";
    ASSERT_TRUE(skill::SaveLock(LockPath(), *lock).ok());
  }

  void ExpectLockLoads(const std::string& context) {
    if (!fs::exists(LockPath())) return;
    auto lock = skill::LoadLock(LockPath());
    EXPECT_TRUE(lock.ok()) << context << ": " << lock.status().message() << "\n" << box_->Lock();
  }

  void ExpectRecovers(const std::string& context) {
    ProcessResult r = box_->Run({"install", kName, "--force", "-q"});
    ASSERT_EQ(r.exit_code, 0) << context << ": " << r.err;
    EXPECT_EQ(TreeOf(box_->Path(std::string("skills/") + kName)),
              (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}))
        << context;
    EXPECT_EQ(ReadOr(box_->Path(std::string("skills/") + kName + "/scripts/run.sh")),
              "#!/bin/sh\necho 1.1.0\n")
        << context;
    // No half-written sibling of the skill is left next to it.
    std::vector<std::string> installed;
    for (const auto& e : fs::directory_iterator(box_->Path("skills"))) {
      installed.push_back(e.path().filename().string());
    }
    EXPECT_EQ(installed, std::vector<std::string>{kName}) << context;
    auto lock = skill::LoadLock(LockPath());
    ASSERT_TRUE(lock.ok()) << context << ": " << lock.status().message();
    ASSERT_EQ(lock->skills.size(), 1u) << context << "\n" << box_->Lock();
    const skill::SkillLockEntry* e = lock->FindSkill(kName);
    ASSERT_NE(e, nullptr) << context;
    EXPECT_EQ(e->version, "1.1.0") << context;
    EXPECT_EQ(e->digest, newest_) << context;
  }

  static constexpr char kName[] = "crash-safety";
  std::unique_ptr<VexSandbox> box_;
  std::string newest_;
};

TEST_F(CrashSafetyTest, KilledInstallAndUpdateLeaveLoadableLockAndForceRecovers) {
  ASSERT_EQ(box_->Run({"install", kName}).exit_code, 0);
  // The delays vary with the machine, so a failure names its iteration and delay.
  std::mt19937 rng(20261215);
  const std::vector<std::vector<std::string>> runs = {
      {"install", kName, "--force"},
      {"update", kName},
      {"update", kName, "--force"},
      {"update", "--all", "--force"},
  };
  // Runs here take well under 300 ms, so a delay spread over 0-300 ms would
  // mostly miss; each form is timed once and the kills spread over its run.
  std::vector<int> duration_ms;
  for (const std::vector<std::string>& args : runs) {
    if (args[0] == "update") PretendOldVersion();
    if (HasFatalFailure()) return;
    KillOutcome full = RunVexAndKill(args, box_->cwd(), box_->env(), std::chrono::milliseconds(10000));
    ASSERT_FALSE(full.killed) << args[0] << " did not finish";
    duration_ms.push_back(std::min<int>(300, static_cast<int>(full.elapsed.count()) + 5));
  }
  int killed = 0;
  for (int i = 0; i < 40; ++i) {
    size_t form = i % runs.size();
    const std::vector<std::string>& args = runs[form];
    if (args[0] == "update") PretendOldVersion();
    if (HasFatalFailure()) return;
    int delay = std::uniform_int_distribution<int>(0, duration_ms[form])(rng);
    std::string context = "iteration " + std::to_string(i) + " (" + args[0] + " " + args.back() +
                          ", kill at " + std::to_string(delay) + " ms)";
    if (RunVexAndKill(args, box_->cwd(), box_->env(), std::chrono::milliseconds(delay)).killed) ++killed;
    ExpectLockLoads(context);
    ExpectRecovers(context);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace vex::testing
