// The command shell through the built binary: help, usage and version texts
// with the default and a compatibility prefix, the failure layouts, which
// stream each line goes to, and the exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "cmd/commands.h"
#include "cmd/root.h"
#include "support/process.h"

namespace vex::cmd {
namespace {

constexpr const char* kPrefixEnv = "VELMORA_CLOUD_VEX_SKILL_COMPAT_MODE";

std::string RootHelp(const std::string& p) {
  return p +
         " is a command-line tool for packaging, uploading, downloading, \n"
         "and extracting OCI artifacts. It exclusively supports Velmora Cloud VEX Enterprise Edition.\n"
         "\n" +
         "Usage:\n"
         "  " +
         p +
         " [command]\n"
         "\n"
         "Available Commands:\n"
         "  completion  Generate the autocompletion script for the specified shell\n"
         "  help        Help about any command\n"
         "  install     Install a skill from OCI registry\n"
         "  key         Manage the keys that sign skills\n"
         "  list        List installed skills\n"
         "  publish     Package and publish skill to OCI registry\n"
         "  remove      Remove an installed skill\n"
         "  restore     Install exactly what skill-lock.json records\n"
         "  search      List the skills of a namespace\n"
         "  show        Show a skill's versions, or what one version holds\n"
         "  sign        Sign a published skill version\n"
         "  update      Update installed skills to latest version\n"
         "  validate    Validate a skill directory\n"
         "  verify      Check installed skills against skill-lock.json\n"
         "  version     Print version information\n"
         "\n"
         "Flags:\n"
         "  -h, --help      help for " +
         p +
         "\n"
         "  -v, --version   version for " +
         p +
         "\n"
         "\n"
         "Use \"" +
         p + " [command] --help\" for more information about a command.\n";
}

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("vex-root-test");
    ASSERT_TRUE(dir.ok());
    home_ = std::make_unique<base::TempDir>(std::move(dir).value());
  }

  // Runs the binary in an empty working directory; `prefix` nullopt leaves
  // the compatibility variable unset.
  testing::ProcessResult Vex(const std::vector<std::string>& args,
                             std::optional<std::string> prefix = std::nullopt) {
    testing::ProcessOptions o;
    o.cwd = home_->path();
    o.env["HOME"] = home_->path();
    o.env[kPrefixEnv] = prefix;
    return testing::RunVex(args, o);
  }

  std::unique_ptr<base::TempDir> home_;
};

TEST_F(RootTest, RootHelpWithDefaultPrefix) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    testing::ProcessResult r = Vex(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, RootHelp("vex-skill"));
    EXPECT_EQ(r.err, "");
  }
  // An empty variable is the same as an unset one.
  EXPECT_EQ(Vex({}, "").out, RootHelp("vex-skill"));
}

TEST_F(RootTest, RootHelpWithCompatPrefix) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"-h"}}) {
    testing::ProcessResult r = Vex(args, "mytool");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, RootHelp("mytool"));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(RootTest, VersionOutputs) {
  struct Case {
    std::optional<std::string> prefix;
    std::string name;
  };
  for (const Case& c : {Case{std::nullopt, "vex-skill"}, Case{"mytool", "mytool"}}) {
    for (const char* flag : {"--version", "-v"}) {
      testing::ProcessResult r = Vex({flag}, c.prefix);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, c.name + " version " + FullVersion() + "\n");
      EXPECT_EQ(r.err, "");
    }
    testing::ProcessResult r = Vex({"version"}, c.prefix);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.name + " version " + FullVersion() + "\n  git commit: " + commitPart() + "\n");
    // Help wins over version.
    EXPECT_EQ(Vex({"-v", "--help"}, c.prefix).out, RootHelp(c.name));
  }
}

TEST_F(RootTest, DefaultBuildStamp) {
  // Only a build without git information and without -DVEX_GIT_COMMIT keeps
  // the default; packaging.version_stamp checks the stamp of other builds.
  if (FullVersion() != "1.0.0-f5ef75ec") GTEST_SKIP() << "built with a commit stamp";
  EXPECT_EQ(Vex({"version"}).out, "vex-skill version 1.0.0-f5ef75ec\n  git commit: f5ef75ec\n");
}

// Commands that never talk to a registry start without libcurl and the
// libraries it pulls in; the dynamic loader's own log shows what it mapped.
TEST_F(RootTest, LocalCommandsDoNotLoadLibcurl) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--help"}, {"list"}, {"validate", "--dir", "."}, {"__complete", "restore"}, {"key"}}) {
    testing::ProcessOptions o;
    o.cwd = home_->path();
    o.env["HOME"] = home_->path();
    o.env["LD_DEBUG"] = "libs";
    testing::ProcessResult r = testing::RunVex(args, o);
    EXPECT_NE(r.err.find("find library=libc.so.6"), std::string::npos) << "no loader log for " << args[0];
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << args[0] << " loaded libcurl";
  }
}

// The generated bash completion, loaded into a real bash, against the binary:
// skill names come from the lock file of the working directory (a cloned
// one: names that are not plain words are never offered), --format values
// from the commands.
TEST_F(RootTest, BashCompletesInstalledSkillsAndFormats) {
  const std::string script = home_->path() + "/vex-skill.bash";
  testing::WriteTestFile(script, Vex({"completion", "bash"}).out);
  auto complete = [&](const std::string& words) {
    testing::ProcessOptions o;
    o.cwd = home_->path();
    o.env["HOME"] = home_->path();
    o.env["VEX"] = testing::VexBinary();
    testing::ProcessResult r =
        testing::RunProcess({"bash", "-c",
                             "source '" + script + "' && COMP_WORDS=(\"$VEX\" " + words +
                                 ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && __vex_skill_complete && echo "
                                 "\"${COMPREPLY[*]}\""},
                            o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  EXPECT_EQ(complete("restore ''"), "\n");  // no lock file: no names, no noise

  auto entry = [](const std::string& name, const std::string& dir) {
    return "{\"name\": \"" + name +
           "\", \"version\": \"1.0.0\", \"registry\": \"r.example\", "
           "\"namespace\": \"ns\", \"installed_at\": \"2026-01-01T00:00:00Z\", \"install_dir\": \"" +
           dir + "\"}";
  };
  testing::WriteTestFile(home_->path() + "/skill-lock.json",
                         "{\"version\": 1, \"skills\": [" + entry("pdf", "skills/pdf") + ", " +
                             entry("$(touch pwned)", "skills/x") + ", " + entry("docx", "skills/docx") +
                             ", " + entry("pdf", "vendor/pdf") + ", " + entry("-rf", "skills/y") + "]}");
  struct Case {
    std::string words, offered;
  };
  const std::vector<Case> cases = {
      {"restore ''", "pdf docx"},
      {"verify d", "docx"},
      {"update ''", "pdf docx"},
      {"remove -d vendor ''", "pdf docx"},
      {"restore pdf ''", "pdf docx"},
      {"install ''", ""},
      {"list --format ''", "table json yaml"},
      {"verify --format ''", "text json"},
      {"validate --format j", "json"},
      {"restore --jobs ''", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.words), c.offered + "\n") << c.words;
  EXPECT_FALSE(std::filesystem::exists(home_->path() + "/pwned"));

  // A lock file that is not one offers nothing, quietly.
  testing::WriteTestFile(home_->path() + "/skill-lock.json", "{not json");
  EXPECT_EQ(complete("restore ''"), "\n");
  testing::ProcessResult r = Vex({"__complete", "restore"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(RootTest, UnknownCommand) {
  struct Case {
    std::optional<std::string> prefix;
    std::string word;
    std::string err;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "nothing",
       "Error: unknown command \"nothing\" for \"vex-skill\"\nRun 'vex-skill --help' for usage.\n"
       "unknown command \"nothing\" for \"vex-skill\"\n"},
      {std::nullopt, "instal",
       "Error: unknown command \"instal\" for \"vex-skill\"\n\nDid you mean this?\n\tinstall\n\n"
       "Run 'vex-skill --help' for usage.\n"
       "unknown command \"instal\" for \"vex-skill\"\n\nDid you mean this?\n\tinstall\n\n"},
      {std::nullopt, "VERS",
       "Error: unknown command \"VERS\" for \"vex-skill\"\n\nDid you mean this?\n\tversion\n\n"
       "Run 'vex-skill --help' for usage.\n"
       "unknown command \"VERS\" for \"vex-skill\"\n\nDid you mean this?\n\tversion\n\n"},
      {"mytool", "my-vex-skill",
       "Error: unknown command \"my-mytool\" for \"mytool\"\nRun 'mytool --help' for usage.\n"
       "unknown command \"my-mytool\" for \"mytool\"\n"},
  };
  for (const Case& c : cases) {
    testing::ProcessResult r = Vex({c.word}, c.prefix);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

std::string VersionUsage(const std::string& p) {
  return "Usage:\n  " + p + " version [flags]\n\nFlags:\n  -h, --help   help for version\n";
}

TEST_F(RootTest, ExtraArgumentsToVersion) {
  testing::ProcessResult r = Vex({"version", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string text = "unknown command \"x\" for \"vex-skill version\"";
  EXPECT_EQ(r.err, "Error: " + text + "\n" + VersionUsage("vex-skill") + "\n" + text + "\n");

  r = Vex({"version", "x"}, "mytool");
  const std::string compat = "unknown command \"x\" for \"mytool version\"";
  EXPECT_EQ(r.err, "Error: " + compat + "\n" + VersionUsage("mytool") + "\n" + compat + "\n");
}

// The head and the tail of a run failure; the flag lines in between belong to
// the command.
void ExpectRunFailure(const testing::ProcessResult& r, const std::string& text, const std::string& use_line) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string head = "Error: " + text + "\nUsage:\n  " + use_line + "\n";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  const std::string tail = "\n\n" + text + "\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
}

TEST_F(RootTest, ArgumentRulesOfSubcommands) {
  ExpectRunFailure(Vex({"update", "a", "b"}), "accepts at most 1 arg(s), received 2",
                   "vex-skill update [skill-name] [flags]");
  ExpectRunFailure(Vex({"list", "x"}), "unknown command \"x\" for \"vex-skill list\"",
                   "vex-skill list [flags]");
  ExpectRunFailure(Vex({"validate", "x"}, "mytool"), "unknown command \"x\" for \"mytool validate\"",
                   "mytool validate [flags]");
}

TEST_F(RootTest, UnknownFlags) {
  testing::ProcessResult r = Vex({"--foo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::string usage = RootHelp("vex-skill").substr(RootHelp("vex-skill").find("Usage:"));
  EXPECT_EQ(r.err, "Error: unknown flag: --foo\n" + usage + "\nunknown flag: --foo\n");

  ExpectRunFailure(Vex({"list", "-Z"}), "unknown shorthand flag: 'Z' in -Z", "vex-skill list [flags]");
  // Every occurrence of the default name in the text takes the prefix; the usage
  // block is rewritten only at the head of its lines.
  ExpectRunFailure(Vex({"list", "--x-vex-skill"}, "mytool"), "unknown flag: --x-mytool",
                   "mytool list [flags]");
}

TEST_F(RootTest, EverySubcommandHasHelp) {
  struct Case {
    std::string name;
    std::string use_line;
  };
  const std::vector<Case> cases = {
      {"publish", "publish [flags] | <registry>/<namespace>/<skill-name>:<version>"},
      {"install", "install [flags] <skill-name> | <registry>/<namespace>/<skill-name>:<version>"},
      {"update", "update [skill-name] [flags]"},
      {"list", "list [flags]"},
      {"validate", "validate [flags]"},
      {"version", "version [flags]"},
      {"sign", "sign [flags] <registry>/<namespace>/<skill-name>:<version> | ...@sha256:<hex>"},
  };
  for (const Case& c : cases) {
    for (std::optional<std::string> prefix :
         {std::optional<std::string>(), std::optional<std::string>("mytool")}) {
      const std::string p = prefix.value_or("vex-skill");
      testing::ProcessResult r = Vex({c.name, "--help"}, prefix);
      EXPECT_EQ(r.exit_code, 0) << c.name;
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("\n\nUsage:\n  " + p + " " + c.use_line + "\n\nFlags:\n"), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("  -h, --help "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" help for " + c.name + "\n"), std::string::npos) << r.out;
      EXPECT_EQ(Vex({"help", c.name}, prefix).out, r.out);
    }
  }
}

TEST_F(RootTest, CompletionScriptCompletesSubcommands) {
  testing::ProcessResult r = Vex({"completion", "bash"});
  ASSERT_EQ(r.exit_code, 0);
  const std::string script = home_->path() + "/vex-skill.bash";
  testing::WriteTestFile(script, r.out);
  testing::ProcessResult b = testing::RunProcess({"bash", "-c",
                                                  "source '" + script +
                                                      "' && COMP_WORDS=(vex-skill up) && COMP_CWORD=1 && "
                                                      "__vex_skill_complete && echo \"${COMPREPLY[*]}\""});
  EXPECT_EQ(b.out, "update\n");
  EXPECT_EQ(b.err, "");
}

TEST(PrefixRewriteTest, OnlyTheHeadIsRewritten) {
  struct Case {
    std::string text, prefix, want;
  };
  const std::vector<Case> cases = {
      {"vex-skill", "mytool", "mytool"},
      {"vex-skill publish [flags]", "mytool", "mytool publish [flags]"},
      {"vex-skill ", "mytool", "mytool "},
      {"vex-skillx publish", "mytool", "vex-skillx publish"},
      {"run vex-skill publish", "mytool", "run vex-skill publish"},
      {"vex-skill vex-skill", "mytool", "mytool vex-skill"},
      {"vex-skill publish", "vex-skill", "vex-skill publish"},
      {"", "mytool", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriteCmdPrefix(c.text, c.prefix), c.want) << c.text;
}

TEST(CompatErrWriterTest, ReplacesEveryOccurrenceAndReportsInputSize) {
  std::ostringstream inner;
  compatErrWriter w(&inner, "my");
  base::Status st;
  const std::string text = "Error: open /home/u/.vex-skill/config.json: vex-skillvex-skill\n";
  EXPECT_EQ(w.Write(text, &st), text.size());
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(inner.str(), "Error: open /home/u/.my/config.json: mymy\n");

  std::ostream os(&w);
  os << std::string("vex-skill!");
  os << '\n';
  EXPECT_EQ(inner.str().substr(inner.str().size() - 4), "my!\n");
}

// Error texts carry registry answers, lock and configuration values: both
// the "Error:" line and the last line show their control characters, except
// the framework's own suggestion block.
TEST(DisplayErrorTextTest, Table) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"failed to list tags: GET \"https://r/v2/\": response status code 403: denied: \x1b]52;c;aGk=\x07",
       "failed to list tags: GET \"https://r/v2/\": response status code 403: denied: \\x1b]52;c;aGk=\\x07"},
      {"denied\n   \u2713 Successfully installed x@1.0.0",
       "denied\\x0a   \u2713 Successfully installed x@1.0.0"},
      {"skill '\xc2\x9b"
       "2J' is not installed",
       "skill '\\u009b2J' is not installed"},
      {"tab\tkept", "tab\tkept"},
      {"unknown command \"instal\" for \"vex-skill\"\n\nDid you mean this?\n\tinstall\n",
       "unknown command \"instal\" for \"vex-skill\"\n\nDid you mean this?\n\tinstall\n"},
      {"unknown command \"x\" for \"vex-skill\"\n\nDid you mean this?\n\t\x1b[2J\n",
       "unknown command \"x\" for \"vex-skill\"\\x0a\\x0aDid you mean this?\\x0a\t\\x1b[2J\\x0a"},
      {"failed: x\n\nDid you mean this?\n\tinstall\n",
       "failed: x\\x0a\\x0aDid you mean this?\\x0a\tinstall\\x0a"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayErrorText(c.text), c.want) << c.text;
}

TEST_F(RootTest, ErrorLinesShowControlCharactersEscaped) {
  // A lock file is anyone's text; the skill name it holds comes back in an error.
  testing::WriteTestFile(home_->path() + "/skill-lock.json",
                         "{\"version\": 1, \"skills\": [{\"name\": \"a\\u001b[2Kb\", \"version\": \"1\"}]}");
  testing::ProcessResult r = Vex({"update", "ghost\x1b[31m"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: skill 'ghost\\x1b[31m' is not installed\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nskill 'ghost\\x1b[31m' is not installed\n")) << r.err;
}

TEST(VersionStampTest, EmptyBuildValuesFallBack) {
  EXPECT_EQ(FullVersionOf("", ""), "1.0.0-f5ef75ec");
  EXPECT_EQ(FullVersionOf("2.1.0", "abc123"), "2.1.0-abc123");
  EXPECT_EQ(FullVersionOf("2.1.0", ""), "2.1.0-f5ef75ec");
  EXPECT_EQ(commitPartOf(""), "unknown");
  EXPECT_EQ(commitPartOf("abc123"), "abc123");
}

}  // namespace
}  // namespace vex::cmd
