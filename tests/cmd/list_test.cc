// The list command, driven through the built binary with a temporary HOME and
// working directory.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "support/process.h"

namespace vex::cmd {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunVex;
using testing::WriteTestFile;

constexpr char kLock[] = R"({
  "version": 1,
  "skills": [
    {
      "name": "my-skill",
      "version": "1.2.0",
      "registry": "registry.example.com",
      "namespace": "skills",
      "digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "installed_at": "2025-03-01T09:15:42Z",
      "install_dir": "skills/my-skill"
    },
    {
      "name": "a-much-longer-skill-name",
      "version": "2",
      "registry": "r&d.example.com",
      "namespace": "team",
      "installed_at": "2025-03-02T10:00:00Z",
      "install_dir": "other/a-much-longer-skill-name"
    },
    {
      "name": "x",
      "version": "1.0",
      "registry": "h",
      "namespace": "n",
      "digest": "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "installed_at": "2025-03-03T11:00:00Z",
      "install_dir": "skills/x"
    }
  ]
}
)";

constexpr char kEmptyMessage[] =
    "No skills installed.\n"
    "Tip: Use 'vex-skill install <skill-name>' to install a skill.\n";

class ListCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = base::TempDir::Create("vex-list-home-");
    auto work = base::TempDir::Create("vex-list-work-");
    ASSERT_TRUE(home.ok() && work.ok());
    home_.emplace(std::move(home).value());
    work_.emplace(std::move(work).value());
  }
  ProcessResult List(std::vector<std::string> args) {
    ProcessOptions options;
    options.cwd = work_->path();
    options.env["HOME"] = home_->path();
    options.env["VELMORA_CLOUD_VEX_SKILL_COMPAT_MODE"] = prefix_;
    args.insert(args.begin(), "list");
    return RunVex(args, options);
  }
  void WriteLock(const std::string& content) { WriteTestFile(work_->path() + "/skill-lock.json", content); }

  std::optional<base::TempDir> home_;
  std::optional<base::TempDir> work_;
  std::optional<std::string> prefix_;
};

std::string Rule() {
  std::string rule;
  for (int i = 0; i < 116; ++i) rule += "\u2500";
  return rule + "\n";
}

TEST_F(ListCommandTest, TableAlignsHeaderWithEntries) {
  WriteLock(kLock);
  ProcessResult r = List({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME                      VERSION  REGISTRY              NAMESPACE  INSTALLED_AT          "
            "INSTALL_DIR\n" +
                Rule() +
                "my-skill                  1.2.0    registry.example.com  skills     2025-03-01T09:15:42Z  "
                "skills/my-skill\n"
                "a-much-longer-skill-name  2        r&d.example.com       team       2025-03-02T10:00:00Z  "
                "other/a-much-longer-skill-name\n"
                "x                         1.0      h                     n          2025-03-03T11:00:00Z  "
                "skills/x\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(List({"--format", "table"}).out, r.out);
}

TEST_F(ListCommandTest, RuleStaysAt116ForNarrowTable) {
  WriteLock(R"({"skills": [{"name": "a", "version": "1", "registry": "r", "namespace": "n",
    "installed_at": "t", "install_dir": "d"}]})");
  ProcessResult r = List({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "NAME  VERSION  REGISTRY  NAMESPACE  INSTALLED_AT  INSTALL_DIR\n" + Rule() +
                       "a     1        r         n          t             d\n");
}

// A lock file is anyone's text: its values cannot draw on the terminal
// through the table. Each cell shows its control characters (tab and line
// break too, which would break the columns); JSON keeps its own escapes.
TEST_F(ListCommandTest, TableShowsControlCharactersEscaped) {
  WriteLock(R"({"skills": [{"name": "evil\u001b[2K\r\u001b]52;c;aGk=\u0007", "version": "1\t2",
    "registry": "r\u009b31m", "namespace": "n\nx", "installed_at": "t", "install_dir": "d\u007f"}]})");
  ProcessResult r = List({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME                               VERSION  REGISTRY    NAMESPACE  INSTALLED_AT  INSTALL_DIR\n" +
                Rule() +
                "evil\\x1b[2K\\x0d\\x1b]52;c;aGk=\\x07  1\\x092   r\\u009b31m  n\\x0ax     t             "
                "d\\x7f\n");
  ProcessResult json = List({"--format", "json"});
  EXPECT_NE(json.out.find(R"("name": "evil\u001b[2K\r\u001b]52;c;aGk=\u0007")"), std::string::npos)
      << json.out;
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
  for (const std::string& out : {r.out, json.out}) EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(ListCommandTest, JsonUsesLockEntryFormat) {
  WriteLock(kLock);
  ProcessResult r = List({"--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"([
  {
    "name": "my-skill",
    "version": "1.2.0",
    "registry": "registry.example.com",
    "namespace": "skills",
    "digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "installed_at": "2025-03-01T09:15:42Z",
    "install_dir": "skills/my-skill"
  },
  {
    "name": "a-much-longer-skill-name",
    "version": "2",
    "registry": "r\u0026d.example.com",
    "namespace": "team",
    "installed_at": "2025-03-02T10:00:00Z",
    "install_dir": "other/a-much-longer-skill-name"
  },
  {
    "name": "x",
    "version": "1.0",
    "registry": "h",
    "namespace": "n",
    "digest": "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "installed_at": "2025-03-03T11:00:00Z",
    "install_dir": "skills/x"
  }
]
)");
}

// "2", "1.0", times and the empty digest would read as other types; so would
// "n", a boolean to YAML 1.1 readers.
TEST_F(ListCommandTest, YamlQuotesOnlyNonStringLookingValues) {
  WriteLock(kLock);
  ProcessResult r = List({"--format", "yaml"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"(- name: my-skill
  version: 1.2.0
  registry: registry.example.com
  namespace: skills
  digest: sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
  installedat: "2025-03-01T09:15:42Z"
  installdir: skills/my-skill
- name: a-much-longer-skill-name
  version: "2"
  registry: r&d.example.com
  namespace: team
  digest: ""
  installedat: "2025-03-02T10:00:00Z"
  installdir: other/a-much-longer-skill-name
- name: x
  version: "1.0"
  registry: h
  namespace: "n"
  digest: sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
  installedat: "2025-03-03T11:00:00Z"
  installdir: skills/x
)");
}

TEST_F(ListCommandTest, NoLockFilePrintsTipForEveryFormat) {
  for (const char* format : {"table", "json", "yaml"}) {
    ProcessResult r = List({"--format", format});
    EXPECT_EQ(r.exit_code, 0) << format;
    EXPECT_EQ(r.out, kEmptyMessage) << format;
    EXPECT_EQ(r.err, "");
  }
  WriteLock(R"({"version": 1, "skills": []})");
  EXPECT_EQ(List({"--format", "json"}).out, kEmptyMessage);
}

TEST_F(ListCommandTest, TipNamesTheCommandPrefix) {
  prefix_ = "vex skill";
  ProcessResult r = List({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "No skills installed.\nTip: Use 'vex skill install <skill-name>' to install a skill.\n");
}

TEST_F(ListCommandTest, DirectoryFlagDoesNotChangeWhichLockIsRead) {
  WriteTestFile(work_->path() + "/elsewhere/skill-lock.json", kLock);
  ProcessResult r = List({"-d", "elsewhere"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kEmptyMessage);
  r = List({"--directory", work_->path() + "/elsewhere", "--format", "json"});
  EXPECT_EQ(r.out, kEmptyMessage);
}

TEST_F(ListCommandTest, InvalidFormatFailsBeforeReadingLock) {
  WriteLock("{broken");
  for (const char* format : {"JSON", "xml", ""}) {
    ProcessResult r = List({"--format", format});
    EXPECT_EQ(r.exit_code, 1) << format;
    EXPECT_EQ(r.out, "");
    std::string msg = std::string("invalid format: ") + format + ". Supported formats: table, json, yaml";
    EXPECT_NE(r.err.find("Error: " + msg + "\n"), std::string::npos) << r.err;
  }
}

TEST_F(ListCommandTest, BrokenLockFileFails) {
  WriteLock(R"({"version": "one"})");
  ProcessResult r = List({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: failed to load lock file: failed to parse lock file: "), std::string::npos)
      << r.err;
}

TEST_F(ListCommandTest, PositionalArgumentIsUnknownCommand) {
  ProcessResult r = List({"extra"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unknown command \"extra\" for \"vex-skill list\""), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vex::cmd
