// The command tree of vex-skill: the root and one factory per subcommand.
// Start-up (prefix, version stamp, tree) runs once on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "oci/remote.h"

namespace vex::cmd {

// The name the tool shows itself under: $VELMORA_CLOUD_VEX_SKILL_COMPAT_MODE
// when non-empty, else "vex-skill". Fixed at first use.
const std::string& CmdPrefix();
// "<version>-<commit>", 1.0.0-f5ef75ec with the build defaults.
std::string FullVersion();
// The build commit, or "unknown" when the build left it empty.
std::string commitPart();

// What the commands reach the world through. An empty member takes the
// tool's own: the registry over HTTPS. Tests give a repository held in
// memory and run the commands in process.
struct Services {
  oci::RemoteOpener open_remote;
};

std::unique_ptr<cli::Command> NewPublishCommand(const Services& services = {});
std::unique_ptr<cli::Command> NewInstallCommand(const Services& services = {});
std::unique_ptr<cli::Command> NewUpdateCommand(const Services& services = {});
std::unique_ptr<cli::Command> NewShowCommand(const Services& services = {});
std::unique_ptr<cli::Command> NewSearchCommand(const Services& services = {});
std::unique_ptr<cli::Command> NewListCommand();
std::unique_ptr<cli::Command> NewValidateCommand();
std::unique_ptr<cli::Command> NewVersionCommand();
std::unique_ptr<cli::Command> NewRemoveCommand();
std::unique_ptr<cli::Command> NewRestoreCommand(const Services& services = {});
std::unique_ptr<cli::Command> NewVerifyCommand(const Services& services = {});
std::unique_ptr<cli::Command> NewSignCommand(const Services& services = {});
std::unique_ptr<cli::Command> NewKeyCommand();

// The skill names skill-lock.json in the working directory records, in its
// order, for the completion scripts: the file is only read (no unfinished
// run is swept up, nothing is written), and a file that cannot be read gives
// none.
std::vector<std::string> installedSkillNames();

// Builds the tree, runs the process arguments; returns the exit status (1 on
// failure).
int Execute(int argc, char** argv, const Services& services = {});

}  // namespace vex::cmd
