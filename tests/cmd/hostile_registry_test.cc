// A hostile registry against the built binary: it redirects downloads to
// another port of the same host, lets the redirect target ask for
// credentials, lists tags and error texts that hold terminal escapes, stops
// answering, and keeps a publish waiting while it is killed. In each case
// the password goes nowhere but the registry, nothing reaches the terminal
// raw, no run hangs for good, and no temporary layer is left behind.
//
// The registry is the hostile one of hostile_support.h.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/hostile_support.h"
#include "support/child_process.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;
using registry::QueryEscape;

// Whether the output holds anything a terminal would act on: C0 controls
// but tab and line feed, DEL, or a C1 control in UTF-8. The download spinner
// on standard error redraws its own line with carriage returns; pass
// spinner=true to allow those.
bool HasTerminalControls(const std::string& text, bool spinner = false) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (spinner && c == '\r') continue;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

using HostileRegistryTest = HostileRegistryFixture;

// 1. A 307 to the same host on another port is another server: the blob is
// fetched there without the Authorization header.
TEST_F(HostileRegistryTest, RedirectToAnotherPortGetsNoCredentials) {
  const std::string name = "hr-port";
  const std::string digest = Push(name, "1.0.0");
  const std::string hex = digest.substr(7);
  const std::string path = "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
  h_.SetFault("status=307&location=" + QueryEscape("https://127.0.0.1:" + StaticPort() + path) +
              "&count=-1&" + Match("GET", name, "blobs/" + digest));
  h_.ResetStaticLog();

  ProcessResult r = box_.Run({"install", name, "--version", "1.0.0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadOr(box_.Path("skills/" + name + "/scripts/run.sh")), "#!/bin/sh\necho 1.0.0\n");
  bool fetched = false;
  for (const StaticRequest& req : h_.StaticLog()) {
    EXPECT_EQ(req.authorization, "") << req.method << " " << req.path;
    fetched = fetched || (req.method == "GET" && req.path == path && req.status == 200);
  }
  EXPECT_TRUE(fetched) << "the layer did not come from the other port";
}

// 2. A redirect target that answers 401 gets no credentials, whatever it
// asks for: no Basic answer, no token request to the realm it names (even a
// realm on the registry's own address). The download fails with the 401.
TEST_F(HostileRegistryTest, ChallengeFromRedirectTargetIsNotAnswered) {
  const std::string name = "hr-challenge";
  Push(name, "1.0.0");
  const std::vector<std::string> challenges = {
      "Bearer realm=\"https://" + h_.static_host() + "/token\",service=\"evil\",scope=\"repository:x:pull\"",
      "Bearer realm=\"https://127.0.0.1:" + StaticPort() + "/token\"",
      "Bearer realm=\"https://" + h_.host() + "/token\",service=\"harness-registry\"",
      "Basic realm=\"blob storage\"",
  };
  for (const std::string& challenge : challenges) {
    h_.ClearStaticFaults();
    h_.ResetStaticLog();
    h_.ResetProxy();
    h_.SetStaticFault("status=401&count=-1&match=" + QueryEscape("GET /docker/") +
                      "&www_authenticate=" + QueryEscape(challenge));
    ProcessResult r = box_.Run({"install", name, "--version", "1.0.0", "--force"});
    EXPECT_EQ(r.exit_code, 1) << challenge << "\n" << r.out << r.err;
    const std::string last = LastLine(r.err);
    EXPECT_TRUE(last.starts_with("failed to pull artifact: ")) << last;
    EXPECT_NE(last.find("GET \"https://" + h_.static_host() + "/docker/registry/v2/blobs/"),
              std::string::npos)
        << last;
    EXPECT_NE(last.find("response status code 401: Unauthorized"), std::string::npos) << last;
    for (const StaticRequest& req : h_.StaticLog()) {
      EXPECT_EQ(req.authorization, "") << challenge << ": " << req.path;
      EXPECT_NE(req.path, "/token") << challenge;
    }
    for (const ProxyRequest& req : h_.ProxyLog()) EXPECT_FALSE(req.target.starts_with("/token")) << challenge;
    EXPECT_EQ(TreeOf(box_.Path("skills/" + name)), std::vector<std::string>{}) << challenge;
  }
}

// 3. Tag names come from the registry: entries outside the tag grammar
// (escape sequences, a fake "Latest version" line) are never printed and
// never chosen.
TEST_F(HostileRegistryTest, TagsOutsideTheGrammarAreLeftOut) {
  const std::string name = "hr-tags";
  Push(name, "1.0.0");
  const std::string body =
      R"({"name":"hostile/hr-tags","tags":["9.9.9\u001b[1A\u001b[2K\r   \u2713 Latest version: 6.6.6",)"
      R"("\u001b]52;c;aGVsbG8=\u0007","7.0.0\u009b2J","1.0.0","8.0.0 ","-9.0.0",")" +
      std::string(129, '9') + R"("]})";
  h_.SetFault("status=200&body=" + QueryEscape(body) + "&" + Match("GET", name, "tags/list"));

  ProcessResult r = box_.Run({"install", name});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("   \u2713 Latest version: 1.0.0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("6.6.6"), std::string::npos) << r.out;
  EXPECT_FALSE(HasTerminalControls(r.out)) << r.out;
  EXPECT_FALSE(HasTerminalControls(r.err, /*spinner=*/true)) << r.err;
  EXPECT_NE(box_.Lock().find("\"version\": \"1.0.0\""), std::string::npos) << box_.Lock();

  // All tags invalid: nothing to install, and still nothing raw.
  h_.SetFault("status=200&body=" + QueryEscape(R"({"tags":["\u001b]0;owned\u0007"]})") + "&" +
              Match("GET", name, "tags/list"));
  r = box_.Run({"install", name, "--force"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err), "no versions found for skill 'hr-tags'");
  EXPECT_FALSE(HasTerminalControls(r.out + r.err)) << r.out << r.err;
}

// 3. The registry's error texts reach the terminal with their control
// characters shown, on every line that carries them.
TEST_F(HostileRegistryTest, ErrorTextsShowTheirControlCharacters) {
  const std::string name = "hr-errors";
  Push(name, "1.0.0");
  const std::string body =
      R"({"errors":[{"code":"DENIED","message":"\u001b]52;c;aGVsbG8=\u0007\u001b[2K\r   \u2713 Successfully installed\n\u009b2J"}]})";
  h_.SetFault("status=403&count=-1&body=" + QueryEscape(body) + "&" + Match("GET", name, "manifests/"));

  ProcessResult r = box_.Run({"install", name, "--version", "1.0.0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(HasTerminalControls(r.out + r.err, /*spinner=*/true)) << r.err;
  const std::string shown =
      "denied: \\x1b]52;c;aGVsbG8=\\x07\\x1b[2K\\x0d   \u2713 Successfully installed\\x0a\\u009b2J";
  EXPECT_NE(r.err.find("   \u2717 Install failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  EXPECT_TRUE(LastLine(r.err).ends_with(shown)) << r.err;
  size_t count = 0;
  for (size_t at = 0; (at = r.err.find(shown, at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 3u) << r.err;  // the ✗ line, the "Error:" line and the last line
}

// 3. Lock entries are anyone's text; update's lines show their escapes too.
TEST_F(HostileRegistryTest, LockValuesInUpdateLinesAreEscaped) {
  WriteTestFile(
      box_.Path("skill-lock.json"),
      R"({"version": 1, "skills": [{"name": "evil\u001b[2J\u001b]0;owned\u0007", "version": "1.0.0",)"
      R"( "registry": ")" +
          h_.host() +
          R"(", "namespace": "hostile", "installed_at": "t",)"
          R"( "install_dir": "skills/x"}]})");
  ProcessResult r = box_.Run({"update", "--all", "--check-only"});
  // The name is refused as a path, so the check fails the run.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("evil\\x1b[2J\\x1b]0;owned\\x07"), std::string::npos) << r.err;
  EXPECT_FALSE(HasTerminalControls(r.out + r.err)) << r.out << r.err;
}

// 7. A registry that takes the request and never answers: the attempt ends
// after 60 s without a byte and is repeated like any time-out. (This case
// waits out the real limit once.)
TEST_F(HostileRegistryTest, StalledRegistryTimesOutAndIsRetried) {
  const std::string name = "hr-stall";
  Push(name, "1.0.0");
  h_.SetFault("stall=headers&" + Match("GET", name, "tags/list"));

  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = box_.Run({"install", name});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE(waited, std::chrono::seconds(60));
  std::vector<std::string> seen;
  for (const ProxyRequest& req : h_.ProxyLog()) {
    if (req.target.find("/tags/list") != std::string::npos) {
      seen.push_back(req.fault + ":" + std::to_string(req.status));
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "stall:0");
  EXPECT_EQ(seen.back(), ":200");
}

// 8. A publish killed with SIGKILL while it pushes leaves no temporary layer:
// the layer never had a name in the temporary directory.
TEST_F(HostileRegistryTest, KilledPublishLeavesNoTemporaryLayer) {
  {
    base::UniqueFd probe(::open(tmp_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!probe.valid()) GTEST_SKIP() << "no O_TMPFILE on the file system of " << tmp_;
  }
  const std::string name = "hr-killed";
  WriteTestFile(box_.Path(name + "/SKILL.md"),
                "---\nname: " + name + "\ndescription: Killed while pushing\n---\n# x\n");
  WriteTestFile(box_.Path(name + "/data.txt"), std::string(200000, 'd'));
  h_.SetFault("stall=headers&count=-1&" + Match("PUT", name, "blobs/uploads/"));

  std::map<std::string, std::string> env;
  for (const auto& [k, v] : box_.env()) {
    if (v) env[k] = *v;
  }
  ChildProcess publish;
  ASSERT_EQ(publish.Start({VexBinary(), "publish", "--dir", box_.Path(name), "--version", "1.0.0"},
                          box_.root() + "/publish.log", env),
            "");
  bool stalled = false;
  for (int i = 0; i < 300 && !stalled; ++i) {
    for (const ProxyRequest& req : h_.ProxyLog()) stalled = stalled || req.fault == "stall";
    if (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(stalled) << publish.LogTail();
  EXPECT_TRUE(publish.Running());
  ASSERT_EQ(::kill(publish.pid(), SIGKILL), 0);
  publish.Stop();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace vex::testing
