// The usage block and help text. The layout is fixed: scripts and users
// compare it line by line, so every blank line and padding rule matters.
#include <algorithm>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/executor.h"

namespace vex::cli {

namespace {

// Names shorter than this still get a column this wide.
constexpr size_t kMinNamePadding = 11;

std::vector<const Command*> SortedChildren(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.Commands()) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

bool Executor::HasAvailableSubCommands(const Command& cmd) {
  for (const auto& c : cmd.Commands()) {
    if (IsAvailable(*c)) return true;
  }
  return false;
}

bool Executor::IsAvailable(const Command& cmd) {
  if (cmd.hidden || cmd.builtin_help_) return false;
  return static_cast<bool>(cmd.run) || HasAvailableSubCommands(cmd);
}

std::string Executor::ShownCommandPath(const Command& cmd) {
  const Command* root = &cmd;
  while (root->Parent() != nullptr) root = root->Parent();
  return root->cmd_path_func_ ? root->cmd_path_func_(cmd) : cmd.CommandPath();
}

std::string Executor::ShownUseLine(const Command& cmd) {
  const Command* root = &cmd;
  while (root->Parent() != nullptr) root = root->Parent();
  return root->use_line_func_ ? root->use_line_func_(cmd) : cmd.UseLine();
}

std::string Command::UsageString() {
  const bool has_subs = Executor::HasAvailableSubCommands(*this);
  std::string out = "Usage:";
  if (run) out += "\n  " + Executor::ShownUseLine(*this);
  if (has_subs) out += "\n  " + Executor::ShownCommandPath(*this) + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const std::string& alias : aliases) out += ", " + alias;
  }
  if (has_subs) {
    size_t width = kMinNamePadding;
    for (const auto& c : children_) width = std::max(width, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : SortedChildren(*this)) {
      if (!Executor::IsAvailable(*c) && c->Name() != "help") continue;
      out += "\n  " + Pad(c->Name(), width) + " " + c->short_desc;
    }
  }
  if (flags_.HasVisible()) out += "\n\nFlags:\n" + base::TrimRightSpace(flags_.FlagUsages());
  if (has_subs) {
    out += "\n\nUse \"" + Executor::ShownCommandPath(*this) +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpString() {
  std::string out;
  const std::string& text = long_desc.empty() ? short_desc : long_desc;
  if (!text.empty()) out += base::TrimRightSpace(text) + "\n\n";
  if (run || !children_.empty()) out += UsageString();
  return out;
}

}  // namespace vex::cli
