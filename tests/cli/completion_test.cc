// The completion scripts: the bash one is loaded into a real bash and asked
// for completions; the others are checked for the tree they carry.
#include <gtest/gtest.h>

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
  list->run = [](Command&, const std::vector<std::string>&) { return base::Status::OK(); };
  root->AddCommand(std::move(list));
  return root;
}

std::string Script(const std::string& shell) {
  auto root = NewTree();
  std::ostringstream out;
  root->SetOut(&out);
  EXPECT_TRUE(root->Execute({"completion", shell}).ok());
  return out.str();
}

class BashCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("vex-completion");
    ASSERT_TRUE(dir.ok()) << dir.status().message();
    dir_ = std::make_unique<base::TempDir>(std::move(dir).value());
    script_ = dir_->path() + "/my-tool.bash";
    testing::WriteTestFile(script_, Script("bash"));
  }

  // The completions bash offers with the cursor after `words`.
  std::string Complete(const std::string& words) {
    std::string cmd = "source '" + script_ + "' && COMP_WORDS=(" + words +
                      ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && __my_tool_complete && "
                      "echo \"${COMPREPLY[*]}\"";
    testing::ProcessResult r = testing::RunProcess({"bash", "-c", cmd});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  std::unique_ptr<base::TempDir> dir_;
  std::string script_;
};

TEST_F(BashCompletionTest, CompletesCommandsFlagsAndNestedCommands) {
  EXPECT_EQ(Complete("my-tool ''"), "completion help install list\n");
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

TEST(CompletionScriptsTest, CarryTheTree) {
  std::string zsh = Script("zsh");
  EXPECT_EQ(zsh.rfind("#compdef my-tool\n", 0), 0u);
  EXPECT_NE(zsh.find("compdef _my-tool my-tool"), std::string::npos);
  EXPECT_NE(zsh.find("subs='completion help install list'"), std::string::npos);

  std::string fish = Script("fish");
  EXPECT_NE(fish.find("complete -c my-tool -n '__my_tool_at \\'\\'' -a 'list' -d 'List \\'them\\''"),
            std::string::npos)
      << fish;
  EXPECT_NE(fish.find("-l format -s o -r -F -d 'output format'"), std::string::npos);

  std::string ps = Script("powershell");
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'my-tool'"), std::string::npos);
  EXPECT_NE(ps.find("'install' = @{ subs = @(); flags = @('--dir', '-d', '--help', '-h', '--quiet', '-q'); "
                    "valued = @('--dir', '-d') }"),
            std::string::npos)
      << ps;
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
