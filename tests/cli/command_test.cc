// The command framework driven in-process: dispatch, help and usage layout,
// the failure layouts, the argument rules and the built-in commands.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"
#include "cli/executor.h"

namespace vex::cli {
namespace {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<Command>();
    root_->use = "tool";
    root_->short_desc = "A tool";
    root_->long_desc = "Tool does things.  \n";
    root_->version = "1.2.3";
    root_->SetVersionTemplate("tool version %s\n");
    root_->SetOut(&out_);
    root_->SetErr(&err_);

    auto alpha = std::make_unique<Command>();
    alpha->use = "alpha [name]";
    alpha->short_desc = "Run alpha";
    alpha->Flags().String(&dir_, "dir", "d", "./skills", "target directory");
    alpha->Flags().Bool(&quiet_, "quiet", "q", false, "less output");
    alpha->run = [this](Command&, const std::vector<std::string>& args) {
      ran_ = "alpha";
      args_ = args;
      return base::Status::OK();
    };
    root_->AddCommand(std::move(alpha));

    auto beta = std::make_unique<Command>();
    beta->use = "beta";
    beta->short_desc = "Fail always";
    beta->args = NoArgs();
    beta->run = [](Command&, const std::vector<std::string>&) { return base::Status::Invalid("boom"); };
    root_->AddCommand(std::move(beta));

    auto gamma = std::make_unique<Command>();
    gamma->use = "gamma";
    gamma->short_desc = "At most one";
    gamma->args = MaximumNArgs(1);
    gamma->run = [this](Command&, const std::vector<std::string>&) {
      ran_ = "gamma";
      return base::Status::OK();
    };
    root_->AddCommand(std::move(gamma));

    auto secret = std::make_unique<Command>();
    secret->use = "secret";
    secret->short_desc = "Hidden";
    secret->hidden = true;
    secret->run = [this](Command&, const std::vector<std::string>&) {
      ran_ = "secret";
      return base::Status::OK();
    };
    root_->AddCommand(std::move(secret));
  }

  base::Status Run(std::vector<std::string> args) { return root_->Execute(args); }

  std::unique_ptr<Command> root_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::string dir_;
  bool quiet_ = false;
  std::string ran_;
  std::vector<std::string> args_;
};

const char kRootUsage[] =
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  alpha       Run alpha\n"
    "  beta        Fail always\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  gamma       At most one\n"
    "  help        Help about any command\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for tool\n"
    "  -v, --version   version for tool\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";

const char kAlphaUsage[] =
    "Usage:\n"
    "  tool alpha [name] [flags]\n"
    "\n"
    "Flags:\n"
    "  -d, --dir string   target directory (default \"./skills\")\n"
    "  -h, --help         help for alpha\n"
    "  -q, --quiet        less output\n";

TEST_F(CommandTest, NoArgumentsPrintsRootHelp) {
  ASSERT_TRUE(Run({}).ok());
  EXPECT_EQ(out_.str(), std::string("Tool does things.\n\n") + kRootUsage);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CommandTest, HelpSpellingsAgree) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"-v", "-h"}}) {
    out_.str("");
    ASSERT_TRUE(Run(args).ok());
    EXPECT_EQ(out_.str(), std::string("Tool does things.\n\n") + kRootUsage) << args[0];
  }
}

TEST_F(CommandTest, SubcommandHelpUsesShortTextWithoutLong) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"alpha", "--help"}, {"help", "alpha"}, {"alpha", "x", "-h"}}) {
    out_.str("");
    ASSERT_TRUE(Run(args).ok());
    EXPECT_EQ(out_.str(), std::string("Run alpha\n\n") + kAlphaUsage);
    EXPECT_EQ(ran_, "");
  }
}

TEST_F(CommandTest, VersionFlag) {
  ASSERT_TRUE(Run({"--version"}).ok());
  EXPECT_EQ(out_.str(), "tool version 1.2.3\n");
  out_.str("");
  ASSERT_TRUE(Run({"-v"}).ok());
  EXPECT_EQ(out_.str(), "tool version 1.2.3\n");
}

TEST_F(CommandTest, FlagsAnywhereReachTheSubcommand) {
  ASSERT_TRUE(Run({"-d", "out", "alpha", "one", "-q", "two"}).ok());
  EXPECT_EQ(ran_, "alpha");
  EXPECT_EQ(dir_, "out");
  EXPECT_TRUE(quiet_);
  EXPECT_EQ(args_, (std::vector<std::string>{"one", "two"}));
}

TEST_F(CommandTest, FlagValueNamedLikeASubcommandIsAValue) {
  ASSERT_TRUE(Run({"alpha", "--dir", "beta", "gamma"}).ok());
  EXPECT_EQ(ran_, "alpha");
  EXPECT_EQ(dir_, "beta");
  EXPECT_EQ(args_, (std::vector<std::string>{"gamma"}));
}

TEST_F(CommandTest, RunFailurePrintsErrorAndUsage) {
  base::Status st = Run({"alpha", "--nope"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "unknown flag: --nope");
  EXPECT_EQ(err_.str(), "Error: unknown flag: --nope\n");
  EXPECT_EQ(out_.str(), std::string(kAlphaUsage) + "\n");
}

TEST_F(CommandTest, ArgumentRules) {
  base::Status st = Run({"beta", "extra"});
  EXPECT_EQ(st.message(), "unknown command \"extra\" for \"tool beta\"");
  EXPECT_EQ(err_.str(), "Error: unknown command \"extra\" for \"tool beta\"\n");
  EXPECT_EQ(out_.str().rfind("Usage:\n  tool beta [flags]\n", 0), 0u) << out_.str();

  st = Run({"gamma", "a", "b"});
  EXPECT_EQ(st.message(), "accepts at most 1 arg(s), received 2");
  EXPECT_TRUE(Run({"gamma", "a"}).ok());
  EXPECT_EQ(ran_, "gamma");

  st = Run({"beta"});
  EXPECT_EQ(st.message(), "boom");
}

// A command that shows its usage only for a wrong command line: a failure
// of its own is the error line alone, unless the run marks it as one of the
// command line.
TEST_F(CommandTest, UsageOnlyForCommandLineErrors) {
  auto delta = std::make_unique<Command>();
  delta->use = "delta <name>";
  delta->short_desc = "Fails its own way";
  delta->args = ExactArgs(1);
  delta->usage_on_command_line_errors = true;
  delta->run = [](Command&, const std::vector<std::string>& args) {
    if (args[0] == "bad-value") return UsageError("invalid value: bad-value");
    return base::Status::Invalid("nothing to do for " + args[0]);
  };
  root_->AddCommand(std::move(delta));
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool usage;
  } cases[] = {
      {{"delta", "x"}, "nothing to do for x", false},
      {{"delta", "bad-value"}, "invalid value: bad-value", true},
      {{"delta"}, "accepts 1 arg(s), received 0", true},
      {{"delta", "x", "--nope"}, "unknown flag: --nope", true},
  };
  for (const Case& c : cases) {
    out_.str("");
    err_.str("");
    base::Status st = Run(c.args);
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(err_.str(), "Error: " + c.error + "\n");
    EXPECT_EQ(out_.str().starts_with("Usage:\n  tool delta <name> [flags]\n"), c.usage) << out_.str();
  }
  // Every other command still shows it after any failure.
  out_.str("");
  EXPECT_FALSE(Run({"beta"}).ok());
  EXPECT_TRUE(out_.str().starts_with("Usage:\n  tool beta [flags]\n")) << out_.str();
}

struct UnknownCase {
  std::string word;
  std::string suggestions;
};

class UnknownCommandTest : public CommandTest, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownCommandTest, SuggestsCloseNames) {
  const UnknownCase& c = GetParam();
  base::Status st = Run({c.word});
  ASSERT_FALSE(st.ok());
  std::string text = "unknown command \"" + c.word + "\" for \"tool\"";
  if (!c.suggestions.empty()) text += "\n\nDid you mean this?\n" + c.suggestions;
  EXPECT_EQ(st.message(), text);
  EXPECT_EQ(err_.str(), "Error: " + text + "\nRun 'tool --help' for usage.\n");
  EXPECT_EQ(out_.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Words, UnknownCommandTest,
                         ::testing::Values(UnknownCase{"zzzzzz", ""}, UnknownCase{"alhpa", "\talpha\n"},
                                           UnknownCase{"ALPHA", "\talpha\n"}, UnknownCase{"gam", "\tgamma\n"},
                                           UnknownCase{"bet", "\tbeta\n"},
                                           UnknownCase{"comp", "\tcompletion\n"}, UnknownCase{"secre", ""},
                                           UnknownCase{"hel", ""}, UnknownCase{"a", "\talpha\n"}));

TEST_F(CommandTest, HiddenCommandRunsButIsNotListed) {
  ASSERT_TRUE(Run({"secret"}).ok());
  EXPECT_EQ(ran_, "secret");
}

TEST_F(CommandTest, HelpForUnknownTopic) {
  ASSERT_TRUE(Run({"help", "nope"}).ok());
  EXPECT_EQ(out_.str(), std::string("Unknown help topic [`nope`]\n") + kRootUsage);
}

TEST_F(CommandTest, CompletionGroupShowsItsShells) {
  ASSERT_TRUE(Run({"completion"}).ok());
  const std::string text = out_.str();
  EXPECT_NE(text.find("Usage:\n  tool completion [command]\n\nAvailable Commands:\n"
                      "  bash        Generate the autocompletion script for bash\n"
                      "  fish        Generate the autocompletion script for fish\n"
                      "  powershell  Generate the autocompletion script for powershell\n"
                      "  zsh         Generate the autocompletion script for zsh\n\n"
                      "Flags:\n  -h, --help   help for completion\n\n"
                      "Use \"tool completion [command] --help\" for more information about a command.\n"),
            std::string::npos)
      << text;
}

TEST_F(CommandTest, LayoutFunctionsRewriteUsage) {
  root_->SetCommandPathFunc([](const Command& c) { return "X:" + c.CommandPath(); });
  root_->SetUseLineFunc([](const Command& c) { return "Y:" + c.UseLine(); });
  ASSERT_TRUE(Run({"alpha", "-h"}).ok());
  EXPECT_NE(out_.str().find("  Y:tool alpha [name] [flags]\n"), std::string::npos) << out_.str();
  out_.str("");
  ASSERT_TRUE(Run({}).ok());
  EXPECT_NE(out_.str().find("  X:tool [command]\n"), std::string::npos);
  EXPECT_NE(out_.str().find("Use \"X:tool [command] --help\""), std::string::npos);
}

TEST(UseLineTest, FlagsSuffixRules) {
  Command root;
  root.use = "tool";
  bool b = false;
  Command* plain = root.AddCommand(std::make_unique<Command>());
  plain->use = "plain";
  EXPECT_EQ(plain->UseLine(), "tool plain");
  plain->Flags().Bool(&b, "x", "", false, "x");
  EXPECT_EQ(plain->UseLine(), "tool plain [flags]");
  Command* has = root.AddCommand(std::make_unique<Command>());
  has->use = "has [flags] <a>";
  has->Flags().Bool(&b, "x", "", false, "x");
  EXPECT_EQ(has->UseLine(), "tool has [flags] <a>");
  EXPECT_EQ(has->Name(), "has");
  EXPECT_EQ(has->CommandPath(), "tool has");
}

TEST(EditDistanceTest, IgnoresCase) {
  EXPECT_EQ(EditDistance("Install", "install"), 0);
  EXPECT_EQ(EditDistance("instal", "install"), 1);
  EXPECT_EQ(EditDistance("", "abc"), 3);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3);
}

}  // namespace
}  // namespace vex::cli

namespace vex::cli {
namespace {

TEST_F(CommandTest, EachRunStartsFromFlagDefaults) {
  ASSERT_TRUE(Run({"alpha", "--help"}).ok());
  ASSERT_TRUE(Run({"alpha", "-q", "--dir", "x"}).ok());
  EXPECT_EQ(ran_, "alpha");  // the earlier --help does not linger
  ASSERT_TRUE(Run({"alpha"}).ok());
  EXPECT_FALSE(quiet_);
  EXPECT_EQ(dir_, "./skills");
}

}  // namespace
}  // namespace vex::cli
