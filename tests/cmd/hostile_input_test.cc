// Hostile local input against the built binary: a SKILL.md that links to a
// private key, a name of 30,000 digits, a configuration file whose password
// the JSON reader stops in, and configuration values that hold terminal
// escapes. No key text or password reaches any output, no run crashes, and
// nothing reaches the terminal raw.
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "support/process.h"

namespace vex::testing {
namespace {

// The body of a throwaway ed25519 key (not a real one) and the file around it.
constexpr char kKeyBody[] =
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACDVSIiUUX2iKLTLwDHz8ouEJt5bqgdfuN3AQ5SA0jRuWAAAAJiTHFWNkxxV\n";
constexpr char kKeyMarker[] = "b3BlbnNzaC1rZXkt";
constexpr char kPassword[] = "S3cretPassw0rd";

std::string KeyFile() {
  return std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n") + kKeyBody +
         "-----END OPENSSH PRIVATE KEY-----\n";
}

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSecret(kKeyMarker);
    RegisterSecret(kPassword);
    auto dir = base::TempDir::Create("vex-hostile-input-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(dir).value());
    home_ = dir_->path() + "/home";
    work_ = dir_->path() + "/work";
    WriteTestFile(home_ + "/.ssh/id_ed25519", KeyFile(), 0600);
    WriteTestFile(work_ + "/.keep", "");
  }
  ProcessResult Run(const std::vector<std::string>& args, ProcessOptions o = {}) const {
    o.cwd = work_;
    o.env["HOME"] = home_;
    for (const char* name : {"VEX_SKILL_REGISTRY", "VEX_SKILL_NAMESPACE", "REGISTRY_USERNAME",
                             "REGISTRY_PASSWORD", "VELMORA_CLOUD_VEX_SKILL_COMPAT_MODE"}) {
      o.env[name] = std::nullopt;
    }
    return RunVex(args, o);
  }
  // Every value by flag: nothing needs the configuration file.
  static std::vector<std::string> WithFlags(std::vector<std::string> args) {
    args.insert(args.end(), {"-r", "127.0.0.1:1", "-n", "ns", "-u", "user", "-p", "flag-password"});
    return args;
  }
  std::string Skill(const std::string& name) const { return work_ + "/" + name; }

  std::optional<base::TempDir> dir_;
  std::string home_, work_;
};

// 4. SKILL.md that is a link to the user's SSH key: an error finding in text
// and JSON, from validate and from publish, and the key is never read.
TEST_F(HostileInputTest, SkillMdLinkedToAPrivateKey) {
  WriteTestFile(Skill("linked") + "/README.md", "# readme\n");
  ASSERT_EQ(::symlink((home_ + "/.ssh/id_ed25519").c_str(), (Skill("linked") + "/SKILL.md").c_str()), 0);
  const std::string finding =
      "SKILL.md: is a symbolic link; it would be published as a link, not as a file (replace it with a "
      "regular file)";

  ProcessResult text = Run({"validate", "-d", Skill("linked")});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.out.find("\n  \u2717 " + finding + "\n"), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with("\nValidation failed with 1 error(s).\n")) << text.out;

  ProcessResult json = Run({"validate", "-d", Skill("linked"), "--format", "json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_NE(json.out.find("\"Errors\": [\n    \"" + finding + "\"\n  ]"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"Frontmatter\": null"), std::string::npos) << json.out;

  ProcessResult dry =
      Run(WithFlags({"publish", "--dir", Skill("linked"), "--version", "1.0.0", "--dry-run"}));
  EXPECT_EQ(dry.exit_code, 1);
  EXPECT_NE(dry.err.find("   \u2717 " + finding + "\n"), std::string::npos) << dry.err;

  ProcessResult pub = Run(WithFlags({"publish", "--dir", Skill("linked"), "--version", "1.0.0"}));
  EXPECT_EQ(pub.exit_code, 1);
  EXPECT_NE(pub.err.find("   \u2717   " + finding + "\n"), std::string::npos) << pub.err;
  EXPECT_TRUE(pub.err.ends_with("validation failed with 1 error(s). Use --skip-validation to bypass\n"))
      << pub.err;

  for (const ProcessResult* r : {&text, &json, &dry, &pub}) {
    EXPECT_EQ((r->out + r->err).find("PRIVATE KEY"), std::string::npos) << r->out << r->err;
  }
}

// 4. The same text as the skill's own SKILL.md: the YAML type error shows the
// first 7 characters of the value, not the value.
TEST_F(HostileInputTest, LongValuesInYamlErrorsAreCut) {
  WriteTestFile(Skill("keytext") + "/SKILL.md", KeyFile());
  for (const char* format : {"text", "json"}) {
    ProcessResult r = Run({"validate", "-d", Skill("keytext"), "--format", format});
    EXPECT_NE(r.out.find("failed to unmarshal YAML: line 1: cannot unmarshal !!str `--BEGIN...` into "
                         "SkillFrontmatter"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos) << r.out;
  }
}

// 5. A name of 30,000 digits and an x once crashed validate and publish
// (SIGSEGV in a recursive regex); both now report it like any bad name.
TEST_F(HostileInputTest, VeryLongScalarsDoNotCrash) {
  const std::string name = std::string(30000, '7') + "x";
  WriteTestFile(Skill("long") + "/SKILL.md",
                "---\nname: " + name + "\ndescription: d\nversion: " + std::string(30000, '1') + "x\n---\n");
  ProcessResult text = Run({"validate", "-d", Skill("long")});
  EXPECT_EQ(text.exit_code, 1) << text.err;
  EXPECT_NE(text.out.find("  \u2717 SKILL.md: field 'name' must be 1-64 characters, got 30001\n"),
            std::string::npos);
  EXPECT_TRUE(text.out.ends_with("Validation failed with 1 error(s) and 1 warning(s).\n"))
      << text.out.substr(text.out.size() - 200);

  ProcessResult json = Run({"validate", "-d", Skill("long"), "--format", "json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;

  ProcessResult pub = Run(WithFlags({"publish", "--dir", Skill("long"), "--version", "1.0.0"}));
  EXPECT_EQ(pub.exit_code, 1) << pub.err.substr(0, 300);
  EXPECT_TRUE(pub.err.ends_with("validation failed with 1 error(s). Use --skip-validation to bypass\n"));
}

// 8. A SKILL.md of 8 GiB (sparse, so it costs its maker nothing): validate
// and the dry run read its first MiB for the frontmatter, count the whole
// file by its size, and finish within a 1 GiB address space. A frontmatter
// block that does not close within that MiB is an error finding.
TEST_F(HostileInputTest, HugeSkillMdIsReadOnlyAtItsHead) {
  constexpr int64_t kHuge = int64_t{8} << 30;
  const std::string closed = "---\nname: huge\ndescription: A very large file\n---\n";
  const std::string open = "---\nname: huge\ndescription: A very large file\n";
  ProcessOptions limited;
  limited.wrapper = AddressSpaceLimit(int64_t{1} << 30);
  for (const std::string& head : {closed, open}) {
    const std::string dir = Skill("huge");
    WriteTestFile(dir + "/SKILL.md", head);
    ASSERT_EQ(::truncate((dir + "/SKILL.md").c_str(), kHuge), 0);

    ProcessResult json = Run({"validate", "-d", dir, "--format", "json"}, limited);
    ASSERT_EQ(json.exit_code, 0) << "signal " << json.signal << ": " << json.err;
    auto report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << json.out.substr(0, 300);
    EXPECT_EQ(report["TotalSize"], kHuge) << json.out.substr(0, 300);
    std::vector<std::string> errors = report["Errors"];
    if (head == closed) {
      EXPECT_EQ(report["Frontmatter"]["Name"], "huge");
      EXPECT_EQ(errors,
                (std::vector<std::string>{"Size limit exceeded: 8589934592 bytes (limit: 52428800 bytes)"}));
    } else {
      EXPECT_EQ(errors.at(0),
                "Failed to parse frontmatter: frontmatter is not closed within the first 1 MiB of SKILL.md");
    }

    ProcessResult dry = Run({"publish", "--dir", dir, "--version", "1.0.0", "--dry-run", "-r", "127.0.0.1:1",
                             "-n", "ns", "-u", "user", "-p", "flag-password"},
                            limited);
    EXPECT_EQ(dry.exit_code, head == closed ? 0 : 1) << "signal " << dry.signal << ": " << dry.err;
    EXPECT_NE(dry.out.find("All referenced files exist (1 files, 8.0 GB)"), std::string::npos) << dry.out;
  }
}

// 6. A configuration file the JSON reader stops in, inside the password: the
// error names the file, the line and column and the reason, quotes nothing
// of the file, and shows even when every value came by flag.
TEST_F(HostileInputTest, MalformedConfigurationNeverQuotesThePassword) {
  const std::string path = home_ + "/.vex-skill/config.json";
  struct Case {
    std::string content, where;
  } cases[] = {
      {"{\n  \"current\": \"prod\",\n  \"instances\": {\n    \"prod\": {\n      \"password\": \"" +
           std::string(kPassword) + "\\q\"\n    }\n  }\n}\n",
       "parse error at line 5, column 35: syntax error while parsing value - invalid string: forbidden "
       "character "
       "after backslash"},
      {"{\"current\": \"prod\", \"instances\": {\"prod\": {\"password\": \"" + std::string(kPassword) +
           "\nrest\"}}}\n",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: control "
       "character "
       "U+000A (LF) must be escaped to \\u000A or \\n"},
  };
  for (const Case& c : cases) {
    WriteTestFile(path, c.content, 0600);
    for (const std::vector<std::string>& args :
         {WithFlags({"install", "my-skill"}),
          std::vector<std::string>{"update", "--all", "-u", "u", "-p", "p"}}) {
      if (args[0] == "update") {
        WriteTestFile(
            work_ + "/skill-lock.json",
            R"({"version": 1, "skills": [{"name": "a", "version": "1.0.0", "registry": "127.0.0.1:1"}]})");
      }
      ProcessResult r = Run(args);
      EXPECT_EQ(r.exit_code, 1);
      const std::string want = "failed to load config: failed to parse config file: " + path + ": " + c.where;
      EXPECT_TRUE(r.err.ends_with(want + "\n")) << r.err;
      EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    }
  }
}

// 3. Values from the configuration file in the hint lines show their
// control characters; the instance name too.
TEST_F(HostileInputTest, ConfigurationValuesInHintsAreEscaped) {
  WriteTestFile(home_ + "/.vex-skill/config.json",
                R"({"current": "p\u001b]0;x\u0007", "instances": {"p\u001b]0;x\u0007": {)"
                R"("registry": "127.0.0.1:1", "namespace": "ns\u001b[2K\r", "username": "\u009b2Juser"}}})",
                0600);
  ProcessResult r = Run({"install", "my-skill", "-p", "pw"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Using namespace \"ns\\x1b[2K\\x0d\" from config instance \"p\\x1b]0;x\\x07\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Using username \"\\u009b2J****\" from config instance"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
}

// 5. C1 controls (a terminal acts on U+009B as on ESC [) and the line and
// paragraph separators in a lock field leave every JSON report as \u
// escapes, never raw.
TEST_F(HostileInputTest, JsonReportsEscapeC1ControlsAndSeparators) {
  WriteTestFile(
      work_ + "/skill-lock.json",
      R"({"version": 1, "skills": [{"name": "c1", "version": "1.0.0\u009b2J\u009d0;x\u0007",)"
      R"( "registry": "127.0.0.1:1\u0085", "namespace": "ns\u2028\u2029", "digest": "sha256:x\u0080",)"
      R"( "installed_at": "2026-01-01T00:00:00Z", "install_dir": "skills/c1"}]})");
  const std::vector<std::vector<std::string>> commands = {
      {"list", "--format", "json"},
      {"verify", "--format", "json", "-r", "127.0.0.9", "-u", "user", "-p", "pw"},
  };
  for (const std::vector<std::string>& args : commands) {
    ProcessResult r = Run(args);
    EXPECT_NE(r.out.find(R"("version": "1.0.0\u009b2J\u009d0;x\u0007")"), std::string::npos)
        << args[0] << ": " << r.out;
    for (const char* raw : {"\xc2\x80", "\xc2\x85", "\xc2\x9b", "\xc2\x9d", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
      EXPECT_EQ(r.out.find(raw), std::string::npos) << args[0] << ": " << r.out;
    }
    EXPECT_TRUE(nlohmann::json::parse(r.out).is_array()) << args[0];
  }
  EXPECT_NE(Run(commands[0]).out.find(R"("namespace": "ns\u2028\u2029")"), std::string::npos);
}

}  // namespace
}  // namespace vex::testing
