// A password given on the command line is blanked in the process's argument
// memory, so other users' ps cannot read it while a command runs.
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "cli/command.h"
#include "cmd/hide_password.h"
#include "cmd/root.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/process.h"

namespace vex::cmd {
namespace {

// Runs HidePasswordArguments with `root` over a copy of args and returns
// what is left.
std::vector<std::string> HiddenBy(cli::Command& root, std::vector<std::string> args) {
  args.insert(args.begin(), "vex-skill");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  HidePasswordArguments(root, static_cast<int>(argv.size()), argv.data());
  return std::vector<std::string>(args.begin() + 1, args.end());
}

std::vector<std::string> Hidden(std::vector<std::string> args) {
  std::unique_ptr<cli::Command> root = NewRootCommand("vex-skill");
  return HiddenBy(*root, std::move(args));
}

TEST(HidePasswordTest, EveryFormOfThePasswordFlag) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"install", "s", "-p", "secret"}, {"install", "s", "-p", "xxxxxx"}},
      {{"install", "--password", "secret", "s"}, {"install", "--password", "xxxxxx", "s"}},
      {{"publish", "--password=secret"}, {"publish", "--password=xxxxxx"}},
      {{"update", "-psecret"}, {"update", "-pxxxxxx"}},
      {{"update", "-p=secret"}, {"update", "-p=xxxxxx"}},
      {{"install", "-qfp", "secret"}, {"install", "-qfp", "xxxxxx"}},
      {{"install", "-qpsecret"}, {"install", "-qpxxxxxx"}},
      // Values of other flags stay, even when they look like -p.
      {{"install", "-u", "-p", "-v", "1.0.0"}, {"install", "-u", "-p", "-v", "1.0.0"}},
      {{"install", "-up", "s"}, {"install", "-up", "s"}},
      {{"install", "--username", "-p"}, {"install", "--username", "-p"}},
      {{"install", "s", "--", "-p", "literal"}, {"install", "s", "--", "-p", "literal"}},
      {{"install", "s", "-p"}, {"install", "s", "-p"}},
      {{"install", "--password="}, {"install", "--password="}},
      // The help flag the framework adds takes no value either.
      {{"install", "-hp", "secret"}, {"install", "-hp", "xxxxxx"}},
      // list has no password flag: nothing of its arguments is a secret.
      {{"list", "-p", "secret"}, {"list", "-p", "secret"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hidden(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// Which shorthands take a value is the parser's knowledge, not a list kept
// beside it: a boolean shorthand a command adds is stepped over, and a
// secret flag of any name is found.
TEST(HidePasswordTest, AskTheFlagsOfTheCommandThatRuns) {
  cli::Command root;
  root.use = "tool";
  bool dry = false, keep = false;
  std::string token, name;
  auto sub = std::make_unique<cli::Command>();
  sub->use = "push";
  sub->run = [](cli::Command&, const std::vector<std::string>&) { return base::Status::OK(); };
  sub->Flags().Bool(&dry, "dry-run", "x", false, "");
  sub->Flags().Bool(&keep, "keep", "k", false, "");
  sub->Flags().String(&token, "token", "t", "", "");
  sub->Flags().MarkSecret("token");
  sub->Flags().String(&name, "name", "n", "", "");
  root.AddCommand(std::move(sub));

  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"push", "-xkt", "abc"}, {"push", "-xkt", "xxx"}},
      {{"push", "-xtabc"}, {"push", "-xtxxx"}},
      {{"push", "--keep", "--token", "abc"}, {"push", "--keep", "--token", "xxx"}},
      {{"push", "--token=abc", "-n", "-t"}, {"push", "--token=xxx", "-n", "-t"}},
      {{"push", "-nt", "abc"}, {"push", "-nt", "abc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HiddenBy(root, c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

std::string CmdlineOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(HidePasswordTest, ProcessListNeverShowsIt) {
  // A registry that accepts the connection and never answers keeps the
  // command waiting while its command line is read.
  int port = 0;
  int listener = testing::ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  const std::string registry = "127.0.0.1:" + std::to_string(port);

  auto dir = base::TempDir::Create("vex-hide-password-");
  ASSERT_TRUE(dir.ok());
  const std::string secret = "cmdline-secret-93b1";
  testing::RegisterSecret(secret);
  testing::ChildProcess child;
  ASSERT_EQ(child.Start({testing::VexBinary(), "install", "some-skill", "-r", registry, "-n", "ns", "-u",
                         "user", "-p", secret, "-d", dir->path() + "/skills"},
                        dir->path() + "/log", {{"HOME", dir->path()}}),
            "");
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Once the command is on the network, parsing is long done.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      connected = true;
      std::string cmdline = CmdlineOf(child.pid());
      EXPECT_NE(cmdline.find("install"), std::string::npos);
      EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
      EXPECT_NE(cmdline.find(std::string(secret.size(), 'x')), std::string::npos) << cmdline;
      ::close(fd);
    }
  }
  EXPECT_TRUE(connected) << child.LogTail();
  child.Stop();
  ::close(listener);
}

}  // namespace
}  // namespace vex::cmd
