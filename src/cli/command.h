// A small command-line framework: a tree of commands with flags, positional
// argument rules, help and usage output in a fixed layout, built-in `help`
// and `completion` commands, and "did you mean" suggestions.
//
// Single-threaded: build the tree, then call Execute once on the main thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace vex::cli {

class Command;

// Runs a command with its positional arguments (flags already parsed).
using RunFunc = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;
// Checks the positional arguments before RunFunc is called.
using ArgsRule = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;

// No positional arguments: "unknown command %q for %q" with the first one and
// the command path.
ArgsRule NoArgs();
// At most n: "accepts at most %d arg(s), received %d".
ArgsRule MaximumNArgs(int n);
// Exactly n: "accepts %d arg(s), received %d".
ArgsRule ExactArgs(int n);
// Any number (the default when no rule is set).
ArgsRule ArbitraryArgs();

// Marks an error of the command line itself (a flag value the command does
// not take, flags that exclude each other), for a run function to wrap its
// error in: Execute then shows the usage block also for a command with
// usage_on_command_line_errors set. Adds nothing to the text.
const base::Status& ErrUsage();
// ErrUsage wrapped around `text`, of kind kInvalid.
base::Status UsageError(std::string text);

enum class FlagType { kBool, kString, kInt };

struct Flag {
  std::string name;       // long name, without "--"
  std::string shorthand;  // one letter, or empty
  std::string usage;
  FlagType type = FlagType::kString;
  std::string default_text;  // the default as text ("false", "0", "./skills")
  bool changed = false;      // set on the command line
  bool hidden = false;
  bool secret = false;  // a value to keep out of the process list (see Command::SecretValues)
  // The values the completion scripts offer for the flag (--format's), when
  // it takes one of a few.
  std::vector<std::string> choices;
  // Where the parsed value is stored.
  bool* bool_target = nullptr;
  std::string* string_target = nullptr;
  int* int_target = nullptr;
};

class FlagSet {
 public:
  // Each call registers a flag and stores its default into *target now.
  void Bool(bool* target, const std::string& name, const std::string& shorthand, bool def,
            const std::string& usage);
  void String(std::string* target, const std::string& name, const std::string& shorthand,
              const std::string& def, const std::string& usage);
  void Int(int* target, const std::string& name, const std::string& shorthand, int def,
           const std::string& usage);
  // A boolean flag whose value the set keeps itself, for flags the framework
  // acts on (help, version) that no command reads.
  void Bool(const std::string& name, const std::string& shorthand, bool def, const std::string& usage);

  // Marks the flag's value as a secret (a password): Command::SecretValues
  // then names where it sits in an argument list.
  void MarkSecret(const std::string& name);
  // The values the completion scripts offer for the flag's value.
  void SetChoices(const std::string& name, std::vector<std::string> values);

  // Whether the flag was given on the command line.
  bool Changed(const std::string& name) const;
  Flag* Lookup(const std::string& name);
  Flag* LookupShort(const std::string& shorthand);
  const std::vector<Flag>& flags() const { return flags_; }
  std::vector<Flag>& mutable_flags() { return flags_; }

  // Stores `value` into the flag's target and marks it changed. The error
  // reads like the Go flag library's: invalid argument "x" for "-n, --num" flag: ...
  base::Status Set(Flag* flag, const std::string& value);
  // Parses the flags among `args` (flags may appear anywhere, "--" ends them)
  // and appends the positional arguments to *positional.
  base::Status Parse(const std::vector<std::string>& args, std::vector<std::string>* positional);
  // The aligned flag list of the usage block, sorted by long name, one line
  // per visible flag, each ending in a line break.
  std::string FlagUsages() const;
  // Puts every flag back to its default and clears `changed`, so a tree can
  // run more than one command line.
  void ResetToDefaults();
  bool HasVisible() const;

 private:
  std::vector<Flag> flags_;                   // registration order
  std::vector<std::shared_ptr<bool>> owned_;  // targets of the flags the set keeps itself
};

class Command {
 public:
  std::string use;                         // use line: the name first ("install [flags] <skill-name>")
  std::vector<std::string> aliases;        // other names the command answers to ("uninstall")
  std::string short_desc;                  // one-line description
  std::string long_desc;                   // long description shown by help (may be empty)
  ArgsRule args;                           // positional-argument rule; ArbitraryArgs when empty
  RunFunc run;                             // absent for pure group commands (the root)
  std::string version;                     // the root's version stamp for --version
  bool hidden = false;                     // left out of command lists, suggestions and completions
  bool disable_flags_in_use_line = false;  // no " [flags]" appended to the use line
  // A failure shows the usage block only when the command line was wrong: a
  // flag that does not parse, the wrong number of arguments, or an error
  // the run marked with ErrUsage. Otherwise every failure shows it.
  bool usage_on_command_line_errors = false;
  // The words the completion scripts offer for a positional argument, asked
  // for while completing (through the hidden `__complete` command), so they
  // can come from the working directory: installed skill names. Words that
  // would not stand for themselves on a shell's command line are left out.
  std::function<std::vector<std::string>()> complete_args;

  // The command name: the first word of the use line.
  std::string Name() const;
  // "vex-skill install": names from the root down.
  std::string CommandPath() const;
  // The full use line as help shows it (parent path, use, " [flags]" when
  // the command has flags and the use line lacks it).
  std::string UseLine() const;

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  Command* AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  Command* Root();

  // Text sinks. Help and version go to the output sink (stdout); errors and
  // usage-on-error to the error sink (stderr). Subcommands inherit the root's.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& OutOrStdout();
  std::ostream& ErrOrStderr();

  // Layout functions: replace how command paths and use lines are shown in
  // the usage block (the root's are used by every command).
  void SetCommandPathFunc(std::function<std::string(const Command&)> f) { cmd_path_func_ = std::move(f); }
  void SetUseLineFunc(std::function<std::string(const Command&)> f) { use_line_func_ = std::move(f); }
  // The text printed by --version; "%s" is replaced by the version stamp.
  void SetVersionTemplate(std::string t) { version_template_ = std::move(t); }
  // How an error text is shown after "Error:" (the root's is used by every
  // command); unset, the text is shown as it is. Error texts may carry
  // values from outside the program, which the function can make safe.
  void SetErrorTextFunc(std::function<std::string(const std::string&)> f) { error_text_func_ = std::move(f); }

  // The usage block and the help text as described in the README.
  std::string UsageString();
  std::string HelpString();

  // Where the values of secret flags sit in `argv` (without the program
  // name), read the way Execute will read it: the subcommand's own flags
  // tell which shorthands take a value, so "-qp x" and "-px" are found
  // whatever flags a command adds. Each place is an argument and the offset
  // at which the value starts; the value runs to the argument's end.
  struct ArgSpan {
    size_t arg = 0;
    size_t offset = 0;
    bool operator==(const ArgSpan&) const = default;
  };
  std::vector<ArgSpan> SecretValues(const std::vector<std::string>& argv);

  // Parses `argv` (without the program name), finds the subcommand, runs it.
  // Prints failures ("Error: ..." and the usage block) to the error sink and
  // returns the error; the caller decides the exit status.
  base::Status Execute(const std::vector<std::string>& argv);

 private:
  friend class Executor;
  FlagSet flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::function<std::string(const Command&)> cmd_path_func_;
  std::function<std::string(const Command&)> use_line_func_;
  std::string version_template_;
  std::function<std::string(const std::string&)> error_text_func_;
  bool builtin_help_ = false;                               // the framework's own `help` command
  std::vector<std::unique_ptr<bool>> builtin_flag_values_;  // targets of the added help/version flags
};

}  // namespace vex::cli
