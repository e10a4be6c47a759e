// The built-in `help [command]` command.
#include "base/strings.h"
#include "cli/command.h"
#include "cli/executor.h"

namespace vex::cli {

namespace {

// A word as Go's %#q shows it: in back quotes when it can be, else quoted.
std::string BackQuote(const std::string& s) {
  for (unsigned char c : s) {
    if (c == '`' || (c < 0x20 && c != '\t') || c == 0x7f) return base::Quote(s);
  }
  return "`" + s + "`";
}

std::string BackQuoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i > 0 ? " " : "") + BackQuote(words[i]);
  return out + "]";
}

base::Status RunHelp(Command& cmd, const std::vector<std::string>& args) {
  Command* root = cmd.Root();
  std::vector<std::string> rest;
  Command* target = Executor::Find(root, args, &rest);
  base::Status found;
  if (!target->args) found = Executor::LegacyArgs(target, StripFlags(rest, target));
  if (!found.ok()) {
    Emit(Executor::OutOrStderr(cmd), "Unknown help topic " + BackQuoteList(args) + "\n");
    Emit(Executor::OutOrStderr(*root), root->UsageString());
    return base::Status::OK();
  }
  Executor::AddHelpFlags(target);
  Emit(target->OutOrStdout(), target->HelpString());
  return base::Status::OK();
}

}  // namespace

std::unique_ptr<Command> NewHelpCommand(const std::string& root_name) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "help [command]";
  cmd->short_desc = "Help about any command";
  cmd->long_desc = "Help provides help for any command in the application.\nSimply type " + root_name +
                   " help [path to command] for full details.";
  cmd->run = RunHelp;
  Executor::MarkBuiltinHelp(cmd.get());
  return cmd;
}

}  // namespace vex::cli
