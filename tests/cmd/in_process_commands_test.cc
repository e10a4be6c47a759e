// The registry commands run in process, against a repository held in
// memory: publish, install, update and its check-only run, with their
// exit statuses, their closing lines and what they leave on disk. The same
// paths against the real registry are in the binary's tests.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "cmd/commands.h"
#include "registry/memory_target.h"
#include "support/process.h"

namespace vex::cmd {
namespace {

namespace fs = std::filesystem;
using testing::WriteTestFile;

struct RunResult {
  int exit_code = 0;
  std::string out;
  std::string err;
};

class InProcessCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("in-process-cmd-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(*dir));
    old_cwd_ = fs::current_path();
    fs::current_path(dir_->path());
    for (const char* name :
         {"VEX_SKILL_REGISTRY", "VEX_SKILL_NAMESPACE", "REGISTRY_USERNAME", "REGISTRY_PASSWORD"}) {
      unsetenv(name);
    }
    setenv("HOME", dir_->path().c_str(), 1);
    WriteTestFile("my-skill/SKILL.md", "---\nname: my-skill\ndescription: Does things\n---\n# My skill\n");
    WriteTestFile("my-skill/scripts/run.sh", "#!/bin/sh\necho hi\n", 0755);
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  // Runs the tool with `args` (after its name); every repository it opens is
  // the test's one, and every opening is recorded.
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "vex-skill");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Services services;
    services.open_remote =
        [this](const oci::RemoteParams& remote) -> base::Result<std::shared_ptr<registry::Target>> {
      std::lock_guard<std::mutex> lock(mu_);
      opened_.push_back(remote.registry + "/" + remote.ns + "/" + remote.name + " as " + remote.username);
      if (unreachable_) return base::Status::IOError("dial tcp: connection refused");
      return std::shared_ptr<registry::Target>(target_);
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    RunResult r;
    r.exit_code = Execute(static_cast<int>(args.size()), argv.data(), services);
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
  }

  RunResult Publish(const std::string& version) {
    return Run({"publish", "--dir", "./my-skill", "-r", "reg.example", "-n", "skills", "--name", "my-skill",
                "--version", version, "-u", "alice", "-p", "secret"});
  }

  base::json::Value Lock() {
    auto text = base::ReadFile("skill-lock.json");
    EXPECT_TRUE(text.ok());
    auto lock = base::json::Parse(text.ok() ? *text : "");
    EXPECT_TRUE(lock.ok());
    return lock.ok() ? *lock : base::json::Value();
  }

  std::optional<base::TempDir> dir_;
  fs::path old_cwd_;
  std::shared_ptr<registry::MemoryTarget> target_ = std::make_shared<registry::MemoryTarget>();
  std::mutex mu_;
  std::vector<std::string> opened_;
  bool unreachable_ = false;
};

TEST_F(InProcessCommandsTest, PublishInstallUpdate) {
  RunResult published = Publish("1.0.0");
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  EXPECT_NE(published.out.find("Successfully published"), std::string::npos) << published.out;
  EXPECT_EQ(opened_, std::vector<std::string>{"reg.example/skills/my-skill as alice"});

  RunResult installed =
      Run({"install", "my-skill", "-r", "reg.example", "-n", "skills", "-u", "alice", "-p", "pw"});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("Latest version: 1.0.0"), std::string::npos) << installed.out;
  EXPECT_NE(installed.out.find("Successfully installed my-skill@1.0.0"), std::string::npos) << installed.out;
  EXPECT_EQ(*base::ReadFile("skills/my-skill/scripts/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(::access("skills/my-skill/scripts/run.sh", X_OK), 0);
  base::json::Value lock = Lock();
  ASSERT_EQ(lock["skills"].size(), 1u);
  EXPECT_EQ(lock["skills"][0]["version"], "1.0.0");
  EXPECT_EQ(lock["skills"][0]["registry"], "reg.example");

  WriteTestFile("my-skill/SKILL.md", "---\nname: my-skill\ndescription: Does more\n---\n# My skill, v1.1\n");
  ASSERT_EQ(Publish("1.1.0").exit_code, 0);
  RunResult checked = Run({"update", "--all", "--check-only", "-u", "alice", "-p", "pw"});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_NE(checked.out.find("1 update(s) available."), std::string::npos) << checked.out;

  RunResult updated = Run({"update", "my-skill", "-u", "alice", "-p", "pw"});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_NE(updated.out.find("Updated 1 skill(s) successfully!"), std::string::npos) << updated.out;
  EXPECT_EQ(*base::ReadFile("skills/my-skill/SKILL.md"),
            "---\nname: my-skill\ndescription: Does more\n---\n# My skill, v1.1\n");
  EXPECT_EQ(Lock()["skills"][0]["version"], "1.1.0");

  RunResult again = Run({"update", "--all", "--check-only", "-u", "alice", "-p", "pw"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out.find("All skills are up to date."), std::string::npos) << again.out;
}

// A registry that cannot be reached fails every command that needs it, and
// no failure reads as success or leaves an installation behind.
TEST_F(InProcessCommandsTest, UnreachableRegistryFailsWithoutATrace) {
  ASSERT_EQ(Publish("1.0.0").exit_code, 0);
  ASSERT_EQ(Run({"install", "my-skill", "-r", "reg.example", "-n", "skills", "-u", "a", "-p", "b"}).exit_code,
            0);
  const std::string lock_before = *base::ReadFile("skill-lock.json");
  unreachable_ = true;

  RunResult install = Run({"install", "other", "-r", "reg.example", "-n", "skills", "-u", "a", "-p", "b"});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_NE(install.err.find("connection refused"), std::string::npos) << install.err;
  EXPECT_FALSE(fs::exists("skills/other"));

  RunResult check = Run({"update", "--all", "--check-only", "-u", "a", "-p", "b"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out.find("up to date"), std::string::npos) << check.out;
  EXPECT_EQ(*base::ReadFile("skill-lock.json"), lock_before);
  EXPECT_TRUE(fs::exists("skills/my-skill/SKILL.md"));
}

}  // namespace
}  // namespace vex::cmd
