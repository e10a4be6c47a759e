// Helpers of the team-flow tests: skill sources with real file modes,
// published and installed through the built binary, the lock file as JSON,
// and a snapshot of an installed tree (paths, modes, contents) to compare a
// teammate's tree with.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/install_support.h"

namespace vex::testing {

// The registry of these tests, behind the fault proxy: host() is the proxy,
// whose log shows every request the tool made.
inline RegistryHarness& TeamRegistry() {
  return RegistryHarness::Shared({.auth = RegistryOptions::Auth::kBasic, .with_proxy = true});
}

struct SourceFile {
  std::string path;
  std::string content;
  int mode = 0644;
};

// A skill directory at <root>/src/<name>-<version>: SKILL.md and `files`.
inline std::string MakeSource(const std::string& root, const std::string& name, const std::string& version,
                              const std::vector<SourceFile>& files = {}) {
  const std::string dir = root + "/src/" + name + "-" + version;
  WriteTestFile(dir + "/SKILL.md", "---\nname: " + name + "\ndescription: A skill of the team\nversion: " +
                                       version + "\n---\n\n# " + name + "\n");
  for (const SourceFile& f : files) WriteTestFile(dir + "/" + f.path, f.content, f.mode);
  return dir;
}

// Publishes `dir` as <name>:<version> with the tool itself.
inline void Publish(const VexSandbox& box, const std::string& dir, const std::string& name,
                    const std::string& version) {
  ProcessResult r = box.Run({"publish", "--dir", dir, "--name", name, "--version", version, "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

inline void Install(const VexSandbox& box, const std::vector<std::string>& args) {
  std::vector<std::string> all{"install"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("-q");
  ProcessResult r = box.Run(all);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

inline nlohmann::json LockOf(const VexSandbox& box) { return nlohmann::json::parse(box.Lock()); }

inline void WriteLock(const VexSandbox& box, const nlohmann::json& lock) {
  WriteTestFile(box.Path("skill-lock.json"), lock.dump(2) + "\n");
}

// The lock entry named `name` (the first one).
inline nlohmann::json EntryOf(const VexSandbox& box, const std::string& name) {
  const nlohmann::json lock = LockOf(box);
  for (const auto& e : lock["skills"]) {
    if (e["name"] == name) return e;
  }
  ADD_FAILURE() << "no lock entry " << name;
  return nlohmann::json::object();
}

// Copies only the lock file from one working directory to another.
inline void CopyLock(const VexSandbox& from, const VexSandbox& to) {
  WriteTestFile(to.Path("skill-lock.json"), from.Lock());
}

// Every path below dir with its permission bits and, for files, the hash of
// its content: two trees are the same installation when these are equal.
inline std::vector<std::string> Snapshot(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& rel : TreeOf(dir)) {
    const std::string path = dir + "/" + rel;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(ModeOf(path)));
    std::string line = rel + " " + mode;
    if (std::filesystem::is_symlink(path)) {
      line += " -> " + std::filesystem::read_symlink(path).string();
    } else if (!rel.ends_with("/")) {
      line += " " + DigestOf(ReadOr(path));
    }
    out.push_back(line);
  }
  return out;
}

// The requests the proxy saw whose target starts with `prefix`.
inline std::vector<std::string> ProxyTargets(const RegistryHarness& h, const std::string& prefix) {
  std::vector<std::string> out;
  for (const ProxyRequest& r : h.ProxyLog()) {
    if (r.target.starts_with(prefix)) out.push_back(r.method + " " + r.target);
  }
  return out;
}

}  // namespace vex::testing
