// Internals of the command framework shared by its source files: finding the
// subcommand for an argument list, the built-in commands, suggestions.
// Not part of the public interface; single-threaded like Command.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/command.h"

namespace vex::cli {

class Executor {
 public:
  // Whether the command shows up in command lists and suggestions: not
  // hidden, not the built-in help, and runnable or a group with such children.
  static bool IsAvailable(const Command& cmd);
  static bool HasAvailableSubCommands(const Command& cmd);
  static bool IsBuiltinHelp(const Command& cmd) { return cmd.builtin_help_; }
  static void MarkBuiltinHelp(Command* cmd) { cmd->builtin_help_ = true; }

  // The command path and use line as the usage block shows them (through the
  // root's layout functions when set).
  static std::string ShownCommandPath(const Command& cmd);
  static std::string ShownUseLine(const Command& cmd);

  // Adds the help flag to `cmd` and everything below it, the version flag to
  // a root with a version stamp, and the built-in help and completion
  // commands (with the hidden __complete) to a root with subcommands.
  static void InitDefaults(Command* root);
  static void AddHelpFlags(Command* cmd);

  // Walks the subcommand names among `args`; returns the deepest command
  // found and the arguments left for it.
  static Command* Find(Command* root, const std::vector<std::string>& args, std::vector<std::string>* rest);
  // The root's check on leftover words when it has no argument rule.
  static base::Status LegacyArgs(Command* cmd, const std::vector<std::string>& args);
  // Parses flags and runs `cmd`; sets *want_help when help should be shown,
  // and *ran once the flags and arguments passed and the run function was
  // called.
  static base::Status Run(Command* cmd, const std::vector<std::string>& args, bool* want_help, bool* ran);

  // Where usage after a failure goes: the output sink when one is set, else stderr.
  static std::ostream& OutOrStderr(Command& cmd);

  static const std::string& VersionTemplate(const Command& cmd) { return cmd.version_template_; }
};

// Positional arguments without the flags and their values, as far as the
// flags of `cmd` tell which flags take a value.
std::vector<std::string> StripFlags(const std::vector<std::string>& args, Command* cmd);

// "\n\nDid you mean this?\n\t<name>\n..." or "" when no name is close to `typed`.
std::string FindSuggestions(const Command& cmd, const std::string& typed);
// Case-insensitive Levenshtein distance.
int EditDistance(const std::string& a, const std::string& b);

// Writes `text` with one call, so a filtering sink sees whole lines.
void Emit(std::ostream& os, const std::string& text);

std::unique_ptr<Command> NewHelpCommand(const std::string& root_name);
std::unique_ptr<Command> NewCompletionCommand(const std::string& root_name);
// The hidden command the completion scripts call for the words of a
// positional argument: `__complete <command path...>` prints the words the
// command's complete_args gives, one a line, and never fails.
inline constexpr char kCompleteCommandName[] = "__complete";
std::unique_ptr<Command> NewCompleteCommand();

// Completion scripts for the tree under `root`.
std::string BashCompletion(Command& root);
std::string ZshCompletion(Command& root);
std::string FishCompletion(Command& root);
std::string PowerShellCompletion(Command& root);

}  // namespace vex::cli
