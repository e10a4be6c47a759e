// Dispatch: find the subcommand among the arguments, parse its flags, check
// its positional arguments, run it, and print failures in the fixed layout.
#include <algorithm>
#include <iostream>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/executor.h"

namespace vex::cli {

namespace {

bool IsBoolFlag(Command* cmd, const std::string& name) {
  Flag* f = cmd->Flags().Lookup(name);
  return f != nullptr && f->type == FlagType::kBool;
}

bool IsBoolShort(Command* cmd, const std::string& shorthand) {
  Flag* f = cmd->Flags().LookupShort(shorthand);
  return f != nullptr && f->type == FlagType::kBool;
}

// A flag argument whose value is the next argument, as far as the flags of
// `cmd` tell (an unknown long flag is taken to have one).
bool TakesNextArg(Command* cmd, const std::string& s) {
  if (s.find('=') != std::string::npos) return false;
  if (s.rfind("--", 0) == 0) return !IsBoolFlag(cmd, s.substr(2));
  return s.size() == 2 && s[0] == '-' && !IsBoolShort(cmd, s.substr(1));
}

// `args` without the first word `x` that is neither a flag nor a flag's value.
std::vector<std::string> ArgsMinusFirst(Command* cmd, const std::vector<std::string>& args,
                                        const std::string& x) {
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (TakesNextArg(cmd, s)) {
      ++pos;
      continue;
    }
    if (!s.empty() && s[0] == '-') continue;
    if (s == x) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(pos));
      out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

Command* FindChild(Command* cmd, const std::string& name) {
  for (const auto& c : cmd->Commands()) {
    if (c->Name() == name) return c.get();
  }
  for (const auto& c : cmd->Commands()) {
    if (std::find(c->aliases.begin(), c->aliases.end(), name) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

// The "Error:" line of a failure, through the root's error text function.
std::string ErrorLine(const std::function<std::string(const std::string&)>& shown, const base::Status& st) {
  return "Error: " + (shown ? shown(st.message()) : st.message()) + "\n";
}

bool FlagIsTrue(Command* cmd, const std::string& name) {
  Flag* f = cmd->Flags().Lookup(name);
  return f != nullptr && f->type == FlagType::kBool && f->bool_target != nullptr && *f->bool_target;
}

}  // namespace

const base::Status& ErrUsage() {
  static const base::Status mark = base::Status::Error(base::ErrorKind::kInvalid, "");
  return mark;
}

base::Status UsageError(std::string text) {
  return ErrUsage().Wrap(base::ErrorKind::kInvalid, std::move(text));
}

void Emit(std::ostream& os, const std::string& text) {
  os << text;
  os.flush();
}

std::vector<std::string> StripFlags(const std::vector<std::string>& args, Command* cmd) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (TakesNextArg(cmd, s)) {
      if (i + 2 >= args.size()) break;  // the value is the last argument: no words after it
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

std::ostream& Executor::OutOrStderr(Command& cmd) {
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cerr;
}

void Executor::AddHelpFlags(Command* cmd) {
  if (cmd->Flags().Lookup("help") == nullptr) {
    cmd->builtin_flag_values_.push_back(std::make_unique<bool>(false));
    std::string shorthand = cmd->Flags().LookupShort("h") == nullptr ? "h" : "";
    std::string name = cmd->Name().empty() ? "this command" : cmd->Name();
    cmd->Flags().Bool(cmd->builtin_flag_values_.back().get(), "help", shorthand, false, "help for " + name);
  }
  for (const auto& c : cmd->Commands()) AddHelpFlags(c.get());
}

void Executor::InitDefaults(Command* root) {
  if (!root->children_.empty()) {
    if (FindChild(root, "help") == nullptr) root->AddCommand(NewHelpCommand(root->Name()));
    if (FindChild(root, "completion") == nullptr) root->AddCommand(NewCompletionCommand(root->Name()));
    if (FindChild(root, kCompleteCommandName) == nullptr) root->AddCommand(NewCompleteCommand());
  }
  AddHelpFlags(root);
  if (!root->version.empty() && root->Flags().Lookup("version") == nullptr) {
    root->builtin_flag_values_.push_back(std::make_unique<bool>(false));
    std::string shorthand = root->Flags().LookupShort("v") == nullptr ? "v" : "";
    root->Flags().Bool(root->builtin_flag_values_.back().get(), "version", shorthand, false,
                       "version for " + root->Name());
  }
}

Command* Executor::Find(Command* root, const std::vector<std::string>& args, std::vector<std::string>* rest) {
  Command* cmd = root;
  std::vector<std::string> left = args;
  for (;;) {
    std::vector<std::string> words = StripFlags(left, cmd);
    if (words.empty()) break;
    Command* next = FindChild(cmd, words[0]);
    if (next == nullptr) break;
    left = ArgsMinusFirst(cmd, left, words[0]);
    cmd = next;
  }
  *rest = std::move(left);
  return cmd;
}

base::Status Executor::LegacyArgs(Command* cmd, const std::vector<std::string>& args) {
  if (cmd->children_.empty() || cmd->parent_ != nullptr || args.empty()) return base::Status::OK();
  return base::Status::Invalid("unknown command " + base::Quote(args[0]) + " for " +
                               base::Quote(cmd->CommandPath()) + FindSuggestions(*cmd, args[0]));
}

base::Status Executor::Run(Command* cmd, const std::vector<std::string>& args, bool* want_help, bool* ran) {
  *ran = false;
  std::vector<std::string> positional;
  cmd->flags_.ResetToDefaults();
  VEX_RETURN_IF_ERROR(cmd->flags_.Parse(args, &positional));
  if (FlagIsTrue(cmd, "help")) {
    *want_help = true;
    return base::Status::OK();
  }
  if (!cmd->version.empty() && FlagIsTrue(cmd, "version")) {
    std::string text = cmd->version_template_;
    if (text.empty()) text = cmd->Name() + " version %s\n";
    size_t at = text.rfind("%s");
    if (at != std::string::npos) text.replace(at, 2, cmd->version);
    Emit(cmd->OutOrStdout(), text);
    return base::Status::OK();
  }
  if (!cmd->run) {
    *want_help = true;
    return base::Status::OK();
  }
  ArgsRule rule = cmd->args ? cmd->args : ArbitraryArgs();
  VEX_RETURN_IF_ERROR(rule(*cmd, positional));
  *ran = true;
  return cmd->run(*cmd, positional);
}

base::Status Command::Execute(const std::vector<std::string>& argv) {
  if (parent_ != nullptr) return Root()->Execute(argv);
  Executor::InitDefaults(this);

  std::vector<std::string> rest;
  Command* cmd = Executor::Find(this, argv, &rest);
  base::Status st;
  if (!cmd->args) st = Executor::LegacyArgs(cmd, StripFlags(rest, cmd));
  if (!st.ok()) {
    Emit(ErrOrStderr(), ErrorLine(error_text_func_, st));
    Emit(ErrOrStderr(), "Run '" + cmd->CommandPath() + " --help' for usage.\n");
    return st;
  }

  bool want_help = false;
  bool ran = false;
  st = Executor::Run(cmd, rest, &want_help, &ran);
  if (want_help) {
    Emit(cmd->OutOrStdout(), cmd->HelpString());
    return base::Status::OK();
  }
  // A failure the command has reported itself gets no "Error:" line or usage.
  // An interrupt is no error of the command line: the entry says what it left.
  if (!st.ok() && !st.IsReported() && !st.IsInterrupted()) {
    Emit(ErrOrStderr(), ErrorLine(error_text_func_, st));
    const bool command_line = !ran || st.Is(ErrUsage());
    if (command_line || !cmd->usage_on_command_line_errors) {
      Emit(Executor::OutOrStderr(*this), cmd->UsageString() + "\n");
    }
  }
  return st;
}

}  // namespace vex::cli
