// Scaffold: replaced when the command is built.
#include "cmd/commands.h"

namespace vex::cmd {

std::unique_ptr<cli::Command> NewPublishCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "publish [flags] | <registry>/<namespace>/<skill-name>";
  cmd->short_desc = "<version>:Package and publish skill to OCI registry";
  cmd->run = [](cli::Command&, const std::vector<std::string>&) {
    return base::Status::Internal("not implemented yet");
  };
  return cmd;
}

}  // namespace vex::cmd
