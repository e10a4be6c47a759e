// Command tree basics: names, paths, use lines and output sinks.
#include <iostream>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/executor.h"

namespace vex::cli {

ArgsRule NoArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) {
    if (args.empty()) return base::Status::OK();
    return base::Status::Invalid("unknown command " + base::Quote(args[0]) + " for " +
                                 base::Quote(cmd.CommandPath()));
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) <= n) return base::Status::OK();
    return base::Status::Invalid(
        base::Sprintf("accepts at most %d arg(s), received %d", n, static_cast<int>(args.size())));
  };
}

ArgsRule ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) == n) return base::Status::OK();
    return base::Status::Invalid(
        base::Sprintf("accepts %d arg(s), received %d", n, static_cast<int>(args.size())));
  };
}

ArgsRule ArbitraryArgs() {
  return [](Command&, const std::vector<std::string>&) { return base::Status::OK(); };
}

std::string Command::Name() const {
  size_t space = use.find(' ');
  return space == std::string::npos ? use : use.substr(0, space);
}

std::string Command::CommandPath() const {
  if (parent_ != nullptr) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
  if (disable_flags_in_use_line) return line;
  if (flags_.HasVisible() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

std::ostream& Command::OutOrStdout() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

}  // namespace vex::cli
