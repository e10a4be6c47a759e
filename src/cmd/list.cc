// Scaffold: replaced when the command is built.
#include "cmd/commands.h"

namespace vex::cmd {

std::unique_ptr<cli::Command> NewListCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list";
  cmd->short_desc = "List installed skills";
  cmd->run = [](cli::Command&, const std::vector<std::string>&) {
    return base::Status::Internal("not implemented yet");
  };
  return cmd;
}

}  // namespace vex::cmd
