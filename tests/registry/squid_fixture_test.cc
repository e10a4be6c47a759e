// Checks of the squid fixture itself, with curl as the client: the named
// registry is reachable through the proxy and only through it, the proxy's
// refusals are what the client tests expect, and squid never outlives the
// test process that started it.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/registry_harness.h"
#include "support/squid_proxy.h"

namespace vex::testing {
namespace {

using Auth = RegistryOptions::Auth;

RegistryHarness& NamedRegistry() {
  return RegistryHarness::Shared({.auth = Auth::kBasic, .host_name = kProxyOnlyName});
}

// Curl through `proxy_url` (empty: directly); returns the exit code, and the
// status on the body's last line.
std::pair<int, std::string> Get(const RegistryHarness& h, const std::string& proxy_url,
                                const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-w", "\n%{http_code}", "-u", h.username() + ":" + h.password()};
  if (!proxy_url.empty()) args.insert(args.end(), {"-x", proxy_url});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  ProcessResult r = h.Curl(args);
  return {r.exit_code, r.out.substr(r.out.rfind('\n') + 1)};
}

TEST(SquidFixtureTest, NamedRegistryIsReachableOnlyThroughTheProxy) {
  RegistryHarness& h = NamedRegistry();
  SquidProxy& proxy = SquidProxy::Shared();
  proxy.ResetLog();
  std::string url = "https://" + h.host() + "/v2/";
  ASSERT_EQ(h.host().rfind(std::string(kProxyOnlyName) + ":", 0), 0u) << h.host();

  EXPECT_EQ(Get(h, proxy.Url(), url), std::make_pair(0, std::string("200")));
  EXPECT_EQ(Get(h, "", url).first, 6);  // curl: could not resolve host

  std::vector<SquidRequest> log = proxy.AccessLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "CONNECT");
  EXPECT_EQ(log[0].target, h.host());
  EXPECT_EQ(log[0].result, "TCP_TUNNEL");
  EXPECT_EQ(log[0].status, 200);
}

TEST(SquidFixtureTest, RefusalsAndAuthentication) {
  RegistryHarness& h = NamedRegistry();
  SquidProxy& proxy = SquidProxy::Shared({.basic_auth = true});
  proxy.ResetLog();
  std::string url = "https://" + h.host() + "/v2/";
  std::string port = h.host().substr(h.host().rfind(':'));

  EXPECT_EQ(Get(h, proxy.UrlWithCredentials(proxy.username(), proxy.password()), url),
            std::make_pair(0, std::string("200")));
  EXPECT_EQ(Get(h, proxy.Url(), url).first, 56);  // curl: CONNECT answered 407
  EXPECT_EQ(Get(h, proxy.UrlWithCredentials(proxy.username(), "wrong"), url).first, 56);
  EXPECT_EQ(Get(h, proxy.Url(), "https://" + std::string(kRefusedName) + port + "/v2/").first, 56);

  std::vector<SquidRequest> log = proxy.AccessLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].user, proxy.username());
  EXPECT_EQ(log[1].status, 407);
  EXPECT_EQ(log[2].status, 407);
  EXPECT_EQ(log[3].status, 403);
  EXPECT_EQ(log[3].target, kRefusedName + port);
}

// pid's state letter from /proc ('R', 'S', 'Z', ...), or 0 when it is gone.
char StateOf(pid_t pid, pid_t* parent = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  char state = 0;
  int ppid = 0;
  if (paren == std::string::npos || std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2)
    return 0;
  if (parent != nullptr) *parent = ppid;
  return state;
}

// pid and its children (squid's helpers), as far as they have not ended.
std::vector<pid_t> WithChildren(pid_t pid) {
  std::vector<pid_t> out;
  if (char s = StateOf(pid); s != 0 && s != 'Z') out.push_back(pid);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    pid_t child = std::atoi(entry->d_name);
    pid_t parent = 0;
    if (child > 0 && StateOf(child, &parent) != 0 && parent == pid && StateOf(child) != 'Z')
      out.push_back(child);
  }
  ::closedir(proc);
  return out;
}

// Those of pids that still run (a zombie has ended).
std::vector<pid_t> Running(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t pid : pids) {
    if (char s = StateOf(pid); s != 0 && s != 'Z') out.push_back(pid);
  }
  return out;
}

constexpr char kHelperVariable[] = "VEX_SQUID_LIFETIME_HELPER";

// Run as a child of the test below: starts squid, reports its pid, waits to be killed.
TEST(SquidFixtureTest, DiesWithTheTestProcess) {
  if (std::getenv(kHelperVariable) != nullptr) {
    auto proxy = SquidProxy::Start({.basic_auth = true});
    std::printf("squid pid %d service %s dir %s\n", static_cast<int>(proxy->pid()),
                proxy->service_name().c_str(), proxy->work_dir().c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return;
  }
  char self[4096] = {0};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ChildProcess helper;
  std::string log = ::testing::TempDir() + "/squid-lifetime-helper.log";
  ASSERT_EQ(helper.Start({self, "--gtest_filter=SquidFixtureTest.DiesWithTheTestProcess"}, log,
                         {{kHelperVariable, "1"}}),
            "");
  std::optional<std::string> line = helper.WaitForLine("squid pid ", std::chrono::seconds(60));
  ASSERT_TRUE(line) << helper.LogTail();
  pid_t squid = std::atoi(line->substr(line->find("pid ") + 4).c_str());
  std::string squid_dir = line->substr(line->find(" dir ") + 5);
  size_t service_at = line->find(" service ") + 9;
  std::string service = line->substr(service_at, line->find(' ', service_at) - service_at);
  // squid and its authentication helper, which squid starts soon after it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<pid_t> processes = WithChildren(squid);
  while (processes.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    processes = WithChildren(squid);
  }
  ASSERT_GE(processes.size(), 2u);

  ASSERT_EQ(::kill(helper.pid(), SIGKILL), 0);  // no destructor, no clean-up: as if the test crashed
  helper.Stop();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Running(processes).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<pid_t> left = Running(processes);
  EXPECT_TRUE(left.empty()) << "squid or its helper outlived the test process: " << left.size() << " left";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  // What the killed helper could not clean up.
  std::filesystem::remove_all(squid_dir);
  RemoveSharedMemory(service);
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace vex::testing
