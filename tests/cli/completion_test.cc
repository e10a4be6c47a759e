// The completion scripts: the bash, zsh and fish ones are loaded into the
// real shell (zsh and fish when installed) and asked for completions; all
// four are checked for the tree they carry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "cli/command.h"
#include "cli/executor.h"
#include "support/process.h"

namespace vex::cli {
namespace {

std::unique_ptr<Command> NewTree() {
  static bool b;
  static std::string s;
  auto root = std::make_unique<Command>();
  root->use = "my-tool";
  root->short_desc = "A tool";
  root->version = "1";
  auto install = std::make_unique<Command>();
  install->use = "install <name>";
  install->short_desc = "Install it";
  install->Flags().String(&s, "dir", "d", "./skills", "where");
  install->Flags().Bool(&b, "quiet", "q", false, "quiet");
  install->run = [](Command&, const std::vector<std::string>&) { return base::Status::OK(); };
  root->AddCommand(std::move(install));
  auto list = std::make_unique<Command>();
  list->use = "list";
  list->short_desc = "List 'them'";
  list->Flags().String(&s, "format", "o", "table", "output format");
  list->Flags().SetChoices("format", {"table", "json", "yaml"});
  list->run = [](Command&, const std::vector<std::string>&) { return base::Status::OK(); };
  root->AddCommand(std::move(list));
  auto remove = std::make_unique<Command>();
  remove->use = "remove <name>";
  remove->aliases = {"uninstall"};
  remove->short_desc = "Remove it";
  remove->run = [](Command&, const std::vector<std::string>&) { return base::Status::OK(); };
  // As a cloned lock file may name them: only plain words are offered.
  remove->complete_args = [] {
    return std::vector<std::string>{"pdf", "$(touch pwned)", "docx", "-rf",   "a b",    "pdf", "`id`",
                                    "x;y", "Web_Tools.v2",   "*",    "~root", "@splat", "",    "tab\tname"};
  };
  root->AddCommand(std::move(remove));
  return root;
}

// What `__complete` prints for the command path `path`.
std::string Answer(const std::vector<std::string>& path) {
  auto root = NewTree();
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  std::vector<std::string> argv = {"__complete"};
  argv.insert(argv.end(), path.begin(), path.end());
  EXPECT_TRUE(root->Execute(argv).ok());
  EXPECT_EQ(err.str(), "");
  return out.str();
}

std::string Script(const std::string& shell) {
  auto root = NewTree();
  std::ostringstream out;
  root->SetOut(&out);
  EXPECT_TRUE(root->Execute({"completion", shell}).ok());
  return out.str();
}

bool HaveProgram(const std::string& name) {
  return testing::RunProcess({"sh", "-c", "command -v " + name}).exit_code == 0;
}

// A directory with the scripts of the tree, and `my-tool` on PATH: a stub of
// the program that answers `__complete remove` with the lines of SetAnswer.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("vex-completion");
    ASSERT_TRUE(dir.ok()) << dir.status().message();
    dir_ = std::make_unique<base::TempDir>(std::move(dir).value());
    for (const char* shell : {"bash", "zsh", "fish"}) {
      testing::WriteTestFile(dir_->path() + "/my-tool." + shell, Script(shell));
    }
    testing::WriteTestFile(
        dir_->path() + "/bin/my-tool",
        "#!/bin/sh\n[ \"$1 $2\" = '__complete remove' ] && cat '" + dir_->path() + "/answer'\n", 0755);
    SetAnswer("");
  }

  void SetAnswer(const std::string& lines) { testing::WriteTestFile(dir_->path() + "/answer", lines); }

  // Runs `script` in `shell` in the directory, the stub first on PATH.
  std::string Run(const std::string& shell, const std::string& script) {
    testing::ProcessOptions o;
    o.cwd = dir_->path();
    o.env["PATH"] = dir_->path() + "/bin:" + std::string(std::getenv("PATH"));
    testing::ProcessResult r = testing::RunProcess({shell, "-c", script}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_->path() + "/" + name); }

  std::unique_ptr<base::TempDir> dir_;
};

class BashCompletionTest : public ShellFixture {
 protected:
  // The completions bash offers with the cursor after `words`.
  std::string Complete(const std::string& words) {
    return Run("bash", "source my-tool.bash && COMP_WORDS=(" + words +
                           ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && __my_tool_complete && "
                           "echo \"${COMPREPLY[*]}\"");
  }
};

// zsh's completion system is not running: compadd and _files are stand-ins
// that print what the script hands them.
class ZshCompletionTest : public ShellFixture {
 protected:
  void SetUp() override {
    if (!HaveProgram("zsh")) GTEST_SKIP() << "no zsh";
    ShellFixture::SetUp();
  }
  std::string Complete(const std::string& words) {
    return Run("zsh",
               "compdef() { :; }; compadd() { [[ $1 == -- ]] && shift; print -r -- \"$*\"; }; "
               "_files() { print -r -- '<files>'; }; source ./my-tool.zsh && words=(" +
                   words + ") && CURRENT=${#words} && _my-tool");
  }
};

// fish answers `complete -C` with the completions of a command line, one a
// line ("word<TAB>description"), sorted.
class FishCompletionTest : public ShellFixture {
 protected:
  void SetUp() override {
    if (!HaveProgram("fish")) GTEST_SKIP() << "no fish";
    ShellFixture::SetUp();
  }
  std::string Complete(const std::string& line) {
    return Run("fish", "source my-tool.fish; complete -C'" + line + "'");
  }
};

TEST_F(BashCompletionTest, CompletesCommandsFlagsAndNestedCommands) {
  EXPECT_EQ(Complete("my-tool ''"), "completion help install list remove\n");
  EXPECT_EQ(Complete("my-tool i"), "install\n");
  EXPECT_EQ(Complete("my-tool -"), "--help -h --version -v\n");
  EXPECT_EQ(Complete("my-tool install --"), "--dir --help --quiet\n");
  EXPECT_EQ(Complete("my-tool -q list --f"), "--format\n");
  EXPECT_EQ(Complete("my-tool completion ''"), "bash fish powershell zsh\n");
  EXPECT_EQ(Complete("my-tool completion z"), "zsh\n");
  EXPECT_EQ(Complete("my-tool help l"), "list\n");
}

TEST_F(BashCompletionTest, FlagValuesAreNotTakenForCommands) {
  // After --dir the word is a value: no command names are offered.
  EXPECT_EQ(Complete("my-tool install --dir ''"), "\n");
  EXPECT_EQ(Complete("my-tool install --dir list --"), "--dir --help --quiet\n");
}

TEST_F(BashCompletionTest, FlagValuesOfferTheirChoices) {
  EXPECT_EQ(Complete("my-tool list --format ''"), "table json yaml\n");
  EXPECT_EQ(Complete("my-tool list -o j"), "json\n");
  EXPECT_EQ(Complete("my-tool list --format y --"), "--format --help\n");
  // A value without choices offers nothing (bash then lists files).
  EXPECT_EQ(Complete("my-tool install --dir ''"), "\n");
}

TEST(CompleteCommandTest, PrintsOnlyPlainWordsOnce) {
  EXPECT_EQ(Answer({"remove"}), "pdf\ndocx\nWeb_Tools.v2\n");
  EXPECT_EQ(Answer({"uninstall"}), "pdf\ndocx\nWeb_Tools.v2\n");
  // No words, and no failure, for a command without them or a path that
  // names none.
  EXPECT_EQ(Answer({"list"}), "");
  EXPECT_EQ(Answer({"nosuch", "remove"}), "");
  EXPECT_EQ(Answer({}), "");
}

TEST(CompleteCommandTest, IsHidden) {
  auto root = NewTree();
  std::ostringstream out;
  root->SetOut(&out);
  ASSERT_TRUE(root->Execute({"--help"}).ok());
  EXPECT_EQ(out.str().find("__complete"), std::string::npos) << out.str();
  EXPECT_EQ(Script("bash").find("__complete)"), std::string::npos);
}

TEST_F(BashCompletionTest, ArgumentWordsComeFromTheProgram) {
  SetAnswer(Answer({"remove"}));  // as the program gives it
  EXPECT_EQ(Complete("my-tool remove ''"), "pdf docx Web_Tools.v2\n");
  EXPECT_EQ(Complete("my-tool remove -d x ''"), "pdf docx Web_Tools.v2\n");
  EXPECT_EQ(Complete("my-tool remove W"), "Web_Tools.v2\n");
  EXPECT_EQ(Complete("my-tool remove --"), "--help\n");
  EXPECT_EQ(Complete("my-tool list ''"), "\n");
}

// Even words the program would not print are taken as data, not as code or
// patterns: nothing runs, nothing is globbed.
const char kHostileAnswer[] = "$(touch pwned)\n`touch pwned2`\n*\n$HOME\np*\n(touch pwned3)\n";

TEST_F(BashCompletionTest, ArgumentWordsAreNeverExpanded) {
  SetAnswer(kHostileAnswer);
  EXPECT_EQ(Complete("my-tool remove ''"), "$(touch pwned) `touch pwned2` * $HOME p* (touch pwned3)\n");
  EXPECT_EQ(Complete("my-tool remove p"), "p*\n");
  EXPECT_FALSE(Exists("pwned") || Exists("pwned2") || Exists("pwned3"));
}

TEST_F(ZshCompletionTest, CompletesCommandsFlagsChoicesAndArguments) {
  SetAnswer(Answer({"remove"}));
  EXPECT_EQ(Complete("my-tool ''"), "completion help install list remove\n");
  EXPECT_EQ(Complete("my-tool install --"), "--dir -d --help -h --quiet -q\n");
  EXPECT_EQ(Complete("my-tool install --dir ''"), "<files>\n");
  EXPECT_EQ(Complete("my-tool list -o ''"), "table json yaml\n");
  EXPECT_EQ(Complete("my-tool remove ''"), "pdf docx Web_Tools.v2\n");
  EXPECT_EQ(Complete("my-tool install ''"), "<files>\n");
}

TEST_F(ZshCompletionTest, ArgumentWordsAreNeverExpanded) {
  SetAnswer(kHostileAnswer);
  EXPECT_EQ(Complete("my-tool remove ''"), "$(touch pwned) `touch pwned2` * $HOME p* (touch pwned3)\n");
  EXPECT_FALSE(Exists("pwned") || Exists("pwned2") || Exists("pwned3"));
}

TEST_F(FishCompletionTest, CompletesCommandsFlagsChoicesAndArguments) {
  SetAnswer(Answer({"remove"}));
  EXPECT_EQ(Complete("my-tool l"), "list\tList 'them'\n");
  EXPECT_EQ(Complete("my-tool list --format "),
            "json\toutput format\ntable\toutput format\nyaml\toutput format\n");
  EXPECT_EQ(Complete("my-tool remove "), "docx\npdf\nWeb_Tools.v2\n");
  EXPECT_EQ(Complete("my-tool remove --"), "--help\thelp for remove\n");
}

TEST_F(FishCompletionTest, ArgumentWordsAreNeverExpanded) {
  SetAnswer(kHostileAnswer);
  EXPECT_EQ(Complete("my-tool remove "), "$(touch pwned)\n$HOME\n(touch pwned3)\n*\np*\n`touch pwned2`\n");
  EXPECT_FALSE(Exists("pwned") || Exists("pwned2") || Exists("pwned3"));
}

TEST(CompletionScriptsTest, CarryTheTree) {
  std::string zsh = Script("zsh");
  EXPECT_EQ(zsh.rfind("#compdef my-tool\n", 0), 0u);
  EXPECT_NE(zsh.find("compdef _my-tool my-tool"), std::string::npos);
  EXPECT_NE(zsh.find("subs='completion help install list remove'"), std::string::npos);

  std::string fish = Script("fish");
  EXPECT_NE(fish.find("complete -c my-tool -n '__my_tool_at \\'\\'' -a 'list' -d 'List \\'them\\''"),
            std::string::npos)
      << fish;
  EXPECT_NE(fish.find("-l format -s o -x -a 'table json yaml' -d 'output format'"), std::string::npos)
      << fish;
  EXPECT_NE(fish.find("-l dir -s d -r -F -d 'where'"), std::string::npos);
  EXPECT_NE(fish.find("complete -c my-tool -n '__my_tool_at \\'remove\\'' -f -a '(__my_tool_args)'"),
            std::string::npos);
  EXPECT_NE(fish.find("command $prog __complete (string split -n ' ' -- (__my_tool_path))"),
            std::string::npos);

  std::string ps = Script("powershell");
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'my-tool'"), std::string::npos);
  EXPECT_NE(ps.find("'install' = @{ subs = @(); flags = @('--dir', '-d', '--help', '-h', '--quiet', '-q'); "
                    "valued = @('--dir', '-d'); choices = @{}; dynamic = $false }"),
            std::string::npos)
      << ps;
  EXPECT_NE(
      ps.find("choices = @{'--format' = @('table', 'json', 'yaml'); '-o' = @('table', 'json', 'yaml')}"),
      std::string::npos);
  EXPECT_NE(ps.find("'remove' = @{ subs = @(); flags = @('--help', '-h'); valued = @(); choices = @{}; "
                    "dynamic = $true }"),
            std::string::npos);

  EXPECT_NE(zsh.find("'list --format' | 'list -o') choices='table json yaml' ;;"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("__complete ${=cmdpath} 2>/dev/null"), std::string::npos);
}

TEST(CompletionScriptsTest, ShellCommandsTakeNoArguments) {
  auto root = NewTree();
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  base::Status st = root->Execute({"completion", "bash", "extra"});
  EXPECT_EQ(st.message(), "unknown command \"extra\" for \"my-tool completion bash\"");
  EXPECT_NE(out.str().find("Usage:\n  my-tool completion bash\n\nFlags:\n  -h, --help   help for bash\n"),
            std::string::npos)
      << out.str();
}

}  // namespace
}  // namespace vex::cli
