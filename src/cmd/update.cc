// Scaffold: replaced when the command is built.
#include "cmd/commands.h"

namespace vex::cmd {

std::unique_ptr<cli::Command> NewUpdateCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "update [skill-name]";
  cmd->short_desc = "Update installed skills to latest version";
  cmd->run = [](cli::Command&, const std::vector<std::string>&) {
    return base::Status::Internal("not implemented yet");
  };
  return cmd;
}

}  // namespace vex::cmd
