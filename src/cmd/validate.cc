// Scaffold: replaced when the command is built.
#include "cmd/commands.h"

namespace vex::cmd {

std::unique_ptr<cli::Command> NewValidateCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "validate";
  cmd->short_desc = "Validate a skill directory";
  cmd->run = [](cli::Command&, const std::vector<std::string>&) {
    return base::Status::Internal("not implemented yet");
  };
  return cmd;
}

}  // namespace vex::cmd
