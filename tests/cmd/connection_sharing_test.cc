// Which connections a command opens, as the real registry saw them: its
// log names the client address of every request, and an address is a
// connection. The registry speaks HTTP/2, so a command's parallel requests
// (a publish's blobs, update's tag listings) go as streams of one
// connection; a large upload goes over HTTP/1.1 on a connection of its own,
// where HTTP/2 flow control would slow it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "cmd/install_support.h"

namespace vex::testing {
namespace {

constexpr char kNs[] = "conn";

// One request of the registry's log: a line for each answer, and one for
// each challenge (401).
struct Logged {
  std::string method;
  std::string uri;
  std::string remote;  // the client's address and port: its connection
  bool challenged = false;
};

// The value of `key=` in a logfmt line, with or without quotes.
std::string Field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  return line.substr(at, line.find(' ', at) - at);
}

// The logged requests for ns/<repo>.
std::vector<Logged> RequestsFor(const RegistryHarness& h, const std::string& repo) {
  std::vector<Logged> out;
  const std::string prefix = std::string("/v2/") + kNs + "/" + repo + "/";
  for (const std::string& line : Lines(ReadOr(h.work_dir() + "/registry.log", ""))) {
    const bool challenged = line.find("msg=\"error authorizing context") != std::string::npos;
    if (!challenged && line.find("msg=\"response completed") == std::string::npos) continue;
    Logged r{Field(line, "http.request.method"), Field(line, "http.request.uri"),
             Field(line, "http.request.remoteaddr"), challenged};
    if (r.uri.rfind(prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

// The logged requests for the repositories whose URI holds `part`, once
// there are `count` of them or after a few seconds: the registry may write
// a line just after its answer went out.
std::vector<Logged> WaitForRequests(const RegistryHarness& h, const std::vector<std::string>& repos,
                                    size_t count, const std::string& part = "") {
  std::vector<Logged> all;
  for (int i = 0; i < 50; ++i) {
    all.clear();
    for (const std::string& repo : repos) {
      for (const Logged& r : RequestsFor(h, repo)) {
        if (r.uri.find(part) != std::string::npos) all.push_back(r);
      }
    }
    if (all.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return all;
}

std::set<std::string> Connections(const std::vector<Logged>& requests) {
  std::set<std::string> out;
  for (const Logged& r : requests) out.insert(r.remote);
  return out;
}

size_t Challenges(const std::vector<Logged>& requests) {
  size_t n = 0;
  for (const Logged& r : requests) n += r.challenged ? 1 : 0;
  return n;
}

std::string Describe(const std::vector<Logged>& requests) {
  std::string out;
  for (const Logged& r : requests) {
    out += "  " + r.remote + " " + r.method + " " + r.uri + (r.challenged ? " -> 401" : "") + "\n";
  }
  return out;
}

bool IsBlobPut(const Logged& r) {
  return r.method == "PUT" && r.uri.find("/blobs/uploads/") != std::string::npos;
}

class ConnectionSharingTest : public ::testing::Test {
 protected:
  ConnectionSharingTest() : h_(RegistryHarness::Shared({})), box_(h_, kNs) {}

  // A skill directory <work>/<name>, with `random_bytes` of a file that
  // does not compress.
  std::string WriteSkill(const std::string& name, size_t random_bytes = 0) {
    WriteTestFile(box_.Path(name + "/SKILL.md"),
                  "---\nname: " + name + "\ndescription: Shares a connection\n---\n# " + name + "\n");
    WriteTestFile(box_.Path(name + "/notes.txt"), std::string(3000, 'n'));
    if (random_bytes > 0) {
      std::mt19937 rng(7);
      std::string data(random_bytes, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      WriteTestFile(box_.Path(name + "/data.bin"), data);
    }
    return box_.Path(name);
  }

  void Publish(const std::string& name) {
    ProcessResult r = box_.Run({"publish", "--dir", name, "--version", "1.0.0", "--quiet"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  RegistryHarness& h_;
  VexSandbox box_;
};

TEST_F(ConnectionSharingTest, PublishSendsItsParallelBlobsOverOneConnection) {
  WriteSkill("shared-publish");
  Publish("shared-publish");
  // The challenge; the version tag's lookup; per blob (config, layer) the
  // mount attempt and the PUT; the manifest.
  std::vector<Logged> requests = WaitForRequests(h_, {"shared-publish"}, 7);
  ASSERT_EQ(requests.size(), 7u) << Describe(requests);
  EXPECT_EQ(Challenges(requests), 1u) << Describe(requests);
  EXPECT_EQ(Connections(requests).size(), 1u) << Describe(requests);
}

TEST_F(ConnectionSharingTest, LargeUploadTakesAConnectionOfItsOwn) {
  WriteSkill("large-upload", 3 << 20);  // a layer above the 2 MiB at which HTTP/1.1 takes over
  Publish("large-upload");
  // The challenge; the version tag's lookup; config: mount attempt and
  // PUT; layer: HEAD, POST and PUT; manifest.
  std::vector<Logged> requests = WaitForRequests(h_, {"large-upload"}, 8);
  ASSERT_EQ(requests.size(), 8u) << Describe(requests);
  EXPECT_EQ(Challenges(requests), 1u) << Describe(requests);
  // The layer's PUT is the one blob PUT whose connection no other request used.
  std::map<std::string, int> per_connection;
  for (const Logged& r : requests) per_connection[r.remote]++;
  std::vector<Logged> large, rest;
  for (const Logged& r : requests)
    (per_connection[r.remote] == 1 && IsBlobPut(r) ? large : rest).push_back(r);
  ASSERT_EQ(large.size(), 1u) << Describe(requests);
  EXPECT_EQ(Connections(rest).size(), 1u) << Describe(requests);
}

TEST_F(ConnectionSharingTest, UpdateListsEveryRepositoryOverOneConnection) {
  const std::vector<std::string> names = {"upd-a", "upd-b", "upd-c", "upd-d", "upd-e", "upd-f"};
  for (const std::string& name : names) {
    PushSkill(h_, kNs, name, "1.0.0", box_.root());
    ProcessResult r = box_.Run({"install", name, "--version", "1.0.0", "--quiet"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  ProcessResult r = box_.Run({"update", "--all", "--check-only", "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The challenge, then one listing per repository.
  std::vector<Logged> listings = WaitForRequests(h_, names, names.size() + 1, "/tags/list");
  ASSERT_EQ(listings.size(), names.size() + 1) << Describe(listings);
  EXPECT_EQ(Challenges(listings), 1u) << Describe(listings);
  EXPECT_EQ(Connections(listings).size(), 1u) << Describe(listings);
}

}  // namespace
}  // namespace vex::testing
