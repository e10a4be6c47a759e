// The project's trust policy (the "trust" section of vex-skill.json): what
// a file must be to be read (anything else is an error, never an open
// door), key files read below the project without following a link, and
// which rule decides for a registry and namespace.
#include "trust/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/process.h"
#include "trust/keys.h"

namespace vex::trust {
namespace {

namespace fs = std::filesystem;
using testing::WriteTestFile;

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("trust-policy-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(*dir));
    project_ = dir_->path() + "/project";
    fs::create_directories(project_);
    for (SigningKey* k : {&a_, &b_}) {
      auto key = SigningKey::Generate();
      ASSERT_TRUE(key.ok());
      *k = *key;
    }
  }
  std::string Pem(const SigningKey& k) const { return PublicKeyPem(k.Public()); }
  // The JSON string of a key's PEM.
  std::string PemJson(const SigningKey& k) const { return base::json::QuoteString(Pem(k)); }
  void WriteProject(const std::string& text) { WriteTestFile(project_ + "/vex-skill.json", text); }
  base::Result<Policy> Load() { return Policy::Load(project_); }
  // The key names the policy asks for at registry/ns, or {"-"} for none.
  std::vector<std::string> Names(const Policy& p, const std::string& registry, const std::string& ns) {
    auto keys = p.Required(registry, ns);
    if (!keys) return {"-"};
    std::vector<std::string> names;
    for (const TrustedKey& k : *keys) names.push_back(k.name);
    return names;
  }

  std::optional<base::TempDir> dir_;
  std::string project_;
  SigningKey a_ = SigningKey::Generate().value(), b_ = SigningKey::Generate().value();
};

TEST_F(PolicyTest, NoProjectFileAsksForNothing) {
  auto p = Load();
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_TRUE(p->empty());
  EXPECT_FALSE(p->Required("reg.example", "skills"));
  WriteProject(R"({})");
  auto empty = Load();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Required("reg.example", "skills"));
}

TEST_F(PolicyTest, TheMostSpecificRuleDecides) {
  WriteTestFile(project_ + "/keys/b.pub", Pem(b_));
  WriteProject(R"({"trust":{"keys":[{"name":"a","pem":)" + PemJson(a_) +
               R"(},{"name":"b","file":"keys/b.pub"}],"signed":[)"
               R"({"registry":"Reg.Example:5000","namespace":"skills"},)"
               R"({"registry":"reg.example:5000","keys":["b"]},)"
               R"({"registry":"*","namespace":"team"},)"
               R"({"registry":"*","namespace":"*","keys":["a"]}]}})");
  auto p = Load();
  ASSERT_TRUE(p.ok()) << p.status().message();
  struct Case {
    std::string registry, ns;
    std::vector<std::string> keys;
  };
  for (const Case& c : std::vector<Case>{
           {"reg.example:5000", "skills", {"a", "b"}},
           {"REG.example:5000", "skills", {"a", "b"}},
           {"reg.example:5000", "team", {"b"}},
           {"reg.example:5000", "other", {"b"}},
           {"mirror.example", "team", {"a", "b"}},
           {"mirror.example", "other", {"a"}},
       }) {
    EXPECT_EQ(Names(*p, c.registry, c.ns), c.keys) << c.registry << " " << c.ns;
  }
  auto keys = p->Required("reg.example:5000", "other");
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)[0].key.Fingerprint(), b_.Public().Fingerprint());
}

TEST_F(PolicyTest, APerNamespaceRuleLeavesOtherNamespacesAlone) {
  WriteProject(R"({"trust":{"keys":[{"name":"a","pem":)" + PemJson(a_) +
               R"(}],"signed":[{"registry":"reg.example","namespace":"signed"}]}})");
  auto p = Load();
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(Names(*p, "reg.example", "signed"), std::vector<std::string>{"a"});
  EXPECT_EQ(Names(*p, "reg.example", "open"), std::vector<std::string>{"-"});
  EXPECT_EQ(Names(*p, "other.example", "signed"), std::vector<std::string>{"-"});
}

TEST_F(PolicyTest, WhatCannotBeReadIsAnError) {
  const std::string key = R"({"name":"a","pem":)" + PemJson(a_) + "}";
  const std::string rule = R"({"registry":"reg.example"})";
  auto trust = [](const std::string& inner) { return R"({"trust":{)" + inner + "}}"; };
  struct Case {
    std::string text;
    std::string message;  // after "invalid project file vex-skill.json: "
  };
  for (const Case& c : std::vector<Case>{
           {"{", "parse error"},
           {"[]", "the file must hold a JSON object"},
           {R"({"trsut":{}})", "(root): unknown member \"trsut\""},
           {R"({"trust":[]})", "trust: must be an object"},
           {trust(R"("sigend":[])"), "trust: unknown member \"sigend\""},
           {trust(R"("keys":{})"), "trust.keys: must be an array"},
           {trust(R"("keys":[{"pem":"x"}])"), "trust.keys[0]: \"name\" is missing"},
           {trust(R"("keys":[{"name":"a"}])"), "trust.keys[0]: give exactly one of \"file\" and \"pem\""},
           {trust(R"("keys":[{"name":"a","pem":"x","file":"y"}])"),
            "trust.keys[0]: give exactly one of \"file\" and \"pem\""},
           {trust(R"("keys":[{"name":"a","pem":"not a key"}])"), "trust.keys[0]: no PEM block found"},
           {trust(R"("keys":[{"name":"a","pem":7}])"), "trust.keys[0]: \"pem\" must be a non-empty string"},
           {trust(R"("keys":[{"name":"a","pem":)" + base::json::QuoteString(EncodePem("PRIVATE KEY", "x")) +
                  "}]"),
            "trust.keys[0]: not a public key: the PEM block is \"PRIVATE KEY\", not \"PUBLIC KEY\""},
           {trust(R"("keys":[)" + key + "," + key + "]"), "trust.keys[1]: the name \"a\" is taken"},
           {trust(R"("keys":[{"name":"a","pem":"x","fingerprint":"y"}])"),
            "trust.keys[0]: unknown member \"fingerprint\""},
           {trust(R"("signed":[)" + rule + "]"),
            "trust.signed[0]: a signature is required, but trust.keys names no key"},
           {trust(R"("keys":[)" + key + R"(],"signed":{})"), "trust.signed: must be an array"},
           {trust(R"("keys":[)" + key + R"(],"signed":[{}])"), "trust.signed[0]: \"registry\" is missing"},
           {trust(R"("keys":[)" + key + R"(],"signed":[{"registry":"https://reg.example"}])"),
            "trust.signed[0]: registry \"https://reg.example\" must be \"host[:port]\" or \"*\""},
           {trust(R"("keys":[)" + key + R"(],"signed":[{"registry":"reg.example","namespace":"a/b"}])"),
            "trust.signed[0]: namespace \"a/b\" cannot contain '/'"},
           {trust(R"("keys":[)" + key + R"(],"signed":[{"registry":"reg.example","keys":["z"]}])"),
            "trust.signed[0]: no key named \"z\" in trust.keys"},
           {trust(R"("keys":[)" + key + R"(],"signed":[{"registry":"reg.example","keys":[]}])"),
            "trust.signed[0]: \"keys\" must be a non-empty array of key names"},
           {trust(R"("keys":[)" + key + R"(],"signed":[{"registry":"reg.example","require":false}])"),
            "trust.signed[0]: unknown member \"require\""},
           {trust(R"("keys":[)" + key + R"(],"signed":[)" + rule + "," + rule + "]"),
            "trust.signed[1]: a second rule for registry \"reg.example\" and namespace \"*\""},
       }) {
    WriteProject(c.text);
    auto p = Load();
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_TRUE(p.status().message().starts_with("invalid project file vex-skill.json: " + c.message))
        << c.text << "\n"
        << p.status().message();
  }
}

TEST_F(PolicyTest, KeyFilesAreReadBelowTheProjectWithoutFollowingALink) {
  WriteTestFile(dir_->path() + "/outside.pub", Pem(a_));
  WriteTestFile(project_ + "/keys/a.pub", Pem(a_));
  fs::create_directory_symlink(dir_->path(), project_ + "/up");
  fs::create_symlink(dir_->path() + "/outside.pub", project_ + "/keys/link.pub");
  fs::create_symlink("a.pub", project_ + "/keys/inner-link.pub");
  ASSERT_EQ(::mkfifo((project_ + "/keys/fifo.pub").c_str(), 0644), 0);
  WriteTestFile(project_ + "/keys/big.pub", std::string(kMaxKeyFileBytes + 1, 'k'));
  auto with_file = [&](const std::string& file) {
    WriteProject(R"({"trust":{"keys":[{"name":"a","file":)" + base::json::QuoteString(file) +
                 R"(}],"signed":[{"registry":"*"}]}})");
    return Load();
  };
  auto ok = with_file("keys/a.pub");
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_TRUE(ok->Required("x", "y"));
  const std::string below = "\" must be a relative path below the project directory";
  struct Case {
    std::string file, message;
  };
  for (const Case& c : std::vector<Case>{
           {"../outside.pub", "key file \"../outside.pub" + below},
           {dir_->path() + "/outside.pub", "key file \"" + dir_->path() + "/outside.pub" + below},
           {"keys//a.pub", "key file \"keys//a.pub" + below},
           {"./keys/a.pub", "key file \"./keys/a.pub" + below},
           {"up/outside.pub", "open up: is a symbolic link, not followed"},
           {"keys/link.pub", "open keys/link.pub: a symbolic link, not followed"},
           {"keys/inner-link.pub", "open keys/inner-link.pub: a symbolic link, not followed"},
           {"keys/fifo.pub", "read keys/fifo.pub: not a regular file"},
           {"keys/big.pub", "read keys/big.pub: file larger than 65536 bytes"},
           {"keys/missing.pub", "open keys/missing.pub: no such file or directory"},
       }) {
    auto p = with_file(c.file);
    ASSERT_FALSE(p.ok()) << c.file;
    EXPECT_EQ(p.status().message(), "invalid project file vex-skill.json: trust.keys[0]: " + c.message)
        << c.file;
  }
}

TEST_F(PolicyTest, AProjectFileThatIsNoFileIsAnError) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string message;
  };
  const std::string path = project_ + "/vex-skill.json";
  for (const Case& c : std::vector<Case>{
           {"a directory", [](const std::string& p) { fs::create_directory(p); },
            "failed to read project file vex-skill.json: read vex-skill.json: not a regular file"},
           {"a link",
            [&](const std::string& p) {
              WriteTestFile(dir_->path() + "/elsewhere.json", "{}");
              fs::create_symlink(dir_->path() + "/elsewhere.json", p);
            },
            "failed to read project file vex-skill.json: open vex-skill.json: a symbolic link, not followed"},
           {"a dangling link", [](const std::string& p) { fs::create_symlink("nowhere.json", p); },
            "failed to read project file vex-skill.json: open vex-skill.json: a symbolic link, not followed"},
           {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
            "failed to read project file vex-skill.json: read vex-skill.json: not a regular file"},
           {"too large",
            [](const std::string& p) { WriteTestFile(p, std::string(kMaxProjectFileBytes + 1, ' ')); },
            "failed to read project file vex-skill.json: read vex-skill.json: file larger than 1048576 "
            "bytes"},
       }) {
    fs::remove_all(path);
    c.make(path);
    auto p = Load();
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.status().message(), c.message) << c.name;
  }
  if (::geteuid() != 0) {
    fs::remove_all(path);
    WriteTestFile(path, "{}");
    ::chmod(path.c_str(), 0);
    auto p = Load();
    EXPECT_FALSE(p.ok());
  }
}

}  // namespace
}  // namespace vex::trust
