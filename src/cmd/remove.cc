// The remove command: takes an installed skill out of its directory and out
// of skill-lock.json, all or nothing.
#include <memory>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "project/install_job.h"
#include "project/lock_change.h"
#include "skill/lock.h"
#include "ui/printer.h"

namespace vex::cmd {
namespace {

struct RemoveOptions {
  std::string directory;
  bool quiet = false;
};

constexpr char kRemoveLong[] =
    "Remove an installed skill: its directory and its entry in skill-lock.json.\n"
    "\n"
    "The directory is moved aside, the lock file is written, and only then is the\n"
    "directory deleted; if the lock file cannot be written, the skill stays installed.\n"
    "\n"
    "Examples:\n"
    "  # Remove a skill installed in ./skills\n"
    "  %[1]s remove my-skill\n"
    "\n"
    "  # Remove a skill installed in another directory\n"
    "  %[1]s remove my-skill --directory ./my-skills";

// The lock entry of `name` installed at install_path.
base::Result<skill::SkillLockEntry> installedEntry(const std::string& name, const std::string& install_path) {
  auto lock = skill::LoadLock(skill::kLockFileName);
  if (!lock.ok()) return lock.status().Wrap("failed to load lock file");
  const skill::SkillLockEntry* entry = lock->FindSkillByNameAndDir(name, install_path);
  if (entry == nullptr) {
    return base::Status::NotFound(
        base::Sprintf("skill '%s' is not installed at '%s'", name.c_str(), install_path.c_str()));
  }
  return *entry;
}

base::Status remove(const RemoveOptions& opts, const std::string& name, const ui::Printer& printer,
                    const registry::Context& ctx) {
  VEX_RETURN_IF_ERROR(skill::CheckInstallName(name));
  const std::string install_path = skill::GetInstallDir(opts.directory, name);
  auto slot = claimInstallation(install_path, printer, ctx);
  if (!slot.ok()) return slot.status();
  auto entry = installedEntry(name, install_path);
  if (!entry.ok()) return entry.status();
  auto kind = slot->Inspect();
  if (!kind.ok()) return kind.status();

  if (*kind == project::PathKind::kMissing) {
    printer.Warning("%s was already gone; removing its entry from skill-lock.json", install_path.c_str());
    VEX_RETURN_IF_ERROR(project::ApplyLockChange(
        skill::kLockFileName,
        project::LockChange{.kind = project::LockChange::Kind::kRemove, .entry = *entry}));
  } else {
    VEX_RETURN_IF_ERROR(project::RunRemoveJob(*slot, *entry, ctx));
  }
  printer.Success("Removed %s@%s from %s", name.c_str(), entry->version.c_str(), install_path.c_str());
  return base::Status::OK();
}

base::Status runRemove(const RemoveOptions& opts, const std::vector<std::string>& args) {
  ui::Printer printer = ui::NewPrinter(opts.quiet);
  // An interrupt is a request to stop: the skill stays installed, and the
  // process's entry says so and ends by the signal.
  base::InterruptScope interrupts;
  base::Status st = remove(opts, args[0], printer, interruptibleContext());
  if (!st.ok() && base::InterruptScope::Interrupted()) return interruptedStatus();
  return st;
}

}  // namespace

std::unique_ptr<cli::Command> NewRemoveCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "remove <skill-name>";
  cmd->aliases = {"uninstall"};
  cmd->short_desc = "Remove an installed skill";
  cmd->long_desc = withCmdPrefix(kRemoveLong);
  cmd->args = cli::ExactArgs(1);
  cmd->usage_on_command_line_errors = true;
  auto opts = std::make_shared<RemoveOptions>();
  cmd->run = [opts](cli::Command&, const std::vector<std::string>& args) { return runRemove(*opts, args); };
  cli::FlagSet& f = cmd->Flags();
  f.String(&opts->directory, "directory", "d", "./skills", "Skill installation directory");
  f.Bool(&opts->quiet, "quiet", "q", false, "Suppress all output except errors");
  return cmd;
}

}  // namespace vex::cmd
