// Helpers of the tests of what the commands report to scripts: a namespace
// of the running test's own, and standard output read as one JSON document
// and nothing else.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

#include "cmd/team_support.h"

namespace vex::testing {

// "view-<test name>", lower case: search lists a whole namespace, so each
// test has its own.
inline std::string TestNamespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string out;
  for (char c : std::string(info->name())) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return "view-" + out;
}

// Standard output as one JSON document and nothing else: one line break
// after it. `exit_code` is the status the run must end with.
inline nlohmann::json Document(const ProcessResult& r, int exit_code = 0) {
  EXPECT_EQ(r.exit_code, exit_code) << r.err;
  EXPECT_TRUE(r.out.ends_with("}\n") || r.out.ends_with("]\n")) << r.out;
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  return doc;
}

// The manifest bytes of <repository>:<tag> (or @<digest>), as the registry holds them.
inline std::string ManifestOf(const RegistryHarness& h, const std::string& repo_ref) {
  ProcessResult r = h.Skopeo({"inspect", "--raw", h.DockerRef(repo_ref)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A skill source whose frontmatter carries every annotation show reads.
inline std::string MakeDescribedSource(const VexSandbox& box, const std::string& name,
                                       const std::string& notes) {
  const std::string dir = box.root() + "/src/" + name;
  WriteTestFile(dir + "/SKILL.md", "---\nname: " + name +
                                       "\ndescription: Reads PDF files & summarises them\nlicense: MIT\n"
                                       "compatibility:\n  - claude-code\n  - codex\n"
                                       "metadata:\n  author: Ada Example\n---\n\n# " +
                                       name + "\n");
  WriteTestFile(dir + "/scripts/run.sh", "#!/bin/sh\necho run\n", 0755);
  WriteTestFile(dir + "/notes.txt", notes);
  return dir;
}

inline int64_t SizeOfFiles(const std::string& dir) {
  int64_t total = 0;
  for (const std::string& rel : TreeOf(dir)) {
    if (!rel.ends_with("/")) total += static_cast<int64_t>(ReadOr(dir + "/" + rel).size());
  }
  return total;
}

}  // namespace vex::testing
