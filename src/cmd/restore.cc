// The restore command: installs what skill-lock.json records, exactly: each
// entry's manifest by its digest, into its recorded directory. The lock file
// is never written.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "cmd/lock_jobs.h"
#include "project/base_dir.h"
#include "project/restore_job.h"
#include "registry/curl_share.h"
#include "skill/lock.h"
#include "ui/printer.h"

namespace vex::cmd {
namespace {

struct RestoreOptions {
  LockedFlags locked;
  bool force = false;
  bool quiet = false;
  oci::RemoteOpener open_remote;
};

// clang-format off
constexpr char kRestoreLong[] =
    "Install every skill that skill-lock.json records, or only the named ones, at exactly the\n"
    "recorded manifest digest, into the recorded directory. The lock file is not changed.\n"
    "\n"
    "A skill whose directory already holds the locked content is left alone. A directory that\n"
    "differs is replaced only with --force. Up to --jobs skills are restored at a time; one that\n"
    "fails does not stop the others, and the command then exits with status 1. A skill recorded\n"
    "from a registry other than the one the credentials are for fails without a request to it.\n"
    "\n"
    VEX_LOCKED_AUTHENTICATION_HELP
    "Examples:\n"
    "  # Get the skills a teammate committed in skill-lock.json\n"
    "  %[1]s restore -r <instance>-registry.eu-central-1.cr.velmora.cloud -u user --password-stdin\n"
    "\n"
    "  # Put one edited skill back as the lock file records it\n"
    "  %[1]s restore my-skill --force";
// clang-format on

struct RestoreResult {
  base::Status error;
  project::RestoreOutcome outcome = project::RestoreOutcome::kRestored;
};

RestoreResult restoreOne(const RestoreOptions& opts, const skill::SkillLockEntry& entry,
                         const base::Result<oci::UnpackerConfig>& pull, const ui::Printer& printer,
                         const registry::Context& ctx) {
  if (!pull.ok()) return {pull.status()};
  auto slot = claimInstallation(entry.install_dir, printer, ctx);
  if (!slot.ok()) return {slot.status()};
  auto outcome = project::RunRestoreJob(*slot, *pull, opts.force, ctx);
  if (!outcome.ok()) return {outcome.status()};
  return {base::Status::OK(), *outcome};
}

// The base directories the pulls go into, made now where missing and held
// until every job is done: a job that fails takes away only the directories
// it made itself, so it never removes a base another job has just opened.
// Those still empty at the end go with their holders.
struct HeldBases {
  std::vector<project::BaseDir> dirs;
  std::set<std::string> paths;  // of the bases that could be opened
};

HeldBases holdBaseDirs(const std::vector<base::Result<oci::UnpackerConfig>>& pulls) {
  HeldBases held;
  std::set<std::string> tried;
  for (const auto& pull : pulls) {
    if (!pull.ok()) continue;
    const std::string path = base::ParentDir(pull->OutputDir);
    if (!tried.insert(path).second) continue;
    auto dir = project::BaseDir::Open(path, /*create=*/true);
    if (!dir.ok()) continue;  // the job says why
    held.dirs.push_back(std::move(*dir));
    held.paths.insert(path);
  }
  return held;
}

void report(const ui::Printer& printer, const skill::SkillLockEntry& entry, const RestoreResult& r) {
  if (!r.error.ok()) {
    printer.Error("%s: %s", entry.name.c_str(), r.error.message().c_str());
  } else if (r.outcome == project::RestoreOutcome::kUnchanged) {
    printer.Success("%s@%s already in place at %s", entry.name.c_str(), entry.version.c_str(),
                    entry.install_dir.c_str());
  } else {
    printer.Success("%s@%s restored into %s", entry.name.c_str(), entry.version.c_str(),
                    entry.install_dir.c_str());
  }
}

// Restores the chosen entries; the names of those restored are added to
// restored_names, also when the run fails or is interrupted.
base::Status restore(const RestoreOptions& opts, const std::vector<std::string>& names,
                     const ui::Printer& printer, const registry::Context& ctx,
                     std::vector<std::string>* restored_names) {
  auto lock = loadSweptLock("");
  if (!lock.ok()) return lock.status().Wrap("failed to load lock file");
  auto entries = chooseLocked(*lock, names);
  if (!entries.ok()) return entries.status();
  if (entries->empty()) {
    printer.Info("No skills installed");
    return base::Status::OK();
  }
  auto creds = resolveCredentialRegistry(opts.locked);
  if (!creds.ok()) return creds.status();

  printer.Info("Restoring %zu skill(s) from skill-lock.json...", entries->size());
  auto pulls = lockedPulls(*entries, *creds, opts.open_remote);
  const HeldBases bases = holdBaseDirs(pulls);
  // An entry whose base cannot be reached fails without a request.
  prefetchManifests(
      &pulls,
      [&](const oci::UnpackerConfig& pull) { return bases.paths.count(base::ParentDir(pull.OutputDir)) > 0; },
      ctx);
  std::vector<RestoreResult> results(entries->size());
  int restored = 0, unchanged = 0, failed = 0;
  runInOrder(
      entries->size(), opts.locked.jobs,
      [&](size_t i) { results[i] = restoreOne(opts, (*entries)[i], pulls[i], printer, ctx); },
      [&](size_t i) {
        // A skill an interrupt stopped was left as it was: no failure of its own.
        if (!results[i].error.ok() && base::InterruptScope::Interrupted()) return;
        report(printer, (*entries)[i], results[i]);
        if (!results[i].error.ok()) {
          ++failed;
        } else if (results[i].outcome == project::RestoreOutcome::kUnchanged) {
          ++unchanged;
        } else {
          ++restored;
          restored_names->push_back((*entries)[i].name);
        }
      });
  if (base::InterruptScope::Interrupted())
    return base::Status::Error(base::ErrorKind::kCancelled, "interrupted");
  printer.Info("Restored %d skill(s), %d already in place, %d failed.", restored, unchanged, failed);
  if (failed > 0) return base::Status::Internal(base::Sprintf("failed to restore %d skill(s)", failed));
  return base::Status::OK();
}

base::Status runRestore(const RestoreOptions& opts, const std::vector<std::string>& names) {
  ui::Printer printer = ui::NewPrinter(opts.quiet);
  registry::CurlWarmUp warm_up;  // loads libcurl while the lock file is read
  // An interrupt stops every skill still in flight, each left as it was;
  // the process's entry then says what was restored and ends by the signal.
  base::InterruptScope interrupts;
  std::vector<std::string> restored;
  base::Status st = restore(opts, names, printer, interruptibleContext(), &restored);
  if (st.ok() || !base::InterruptScope::Interrupted()) return st;
  if (restored.empty()) return interruptedStatus();
  return base::Status::Error(
      base::ErrorKind::kInterrupted,
      base::Sprintf("interrupted: restored before the interrupt: %s; the others were left as they were",
                    base::Join(restored, ", ").c_str()));
}

}  // namespace

std::unique_ptr<cli::Command> NewRestoreCommand(const Services& services) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "restore [skill-name...]";
  cmd->short_desc = "Install exactly what skill-lock.json records";
  cmd->long_desc = withCmdPrefix(kRestoreLong);
  auto opts = std::make_shared<RestoreOptions>();
  opts->open_remote = services.open_remote;
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>& args) {
    VEX_RETURN_IF_ERROR(readPasswordFromStdin(c, &opts->locked.login));
    return runRestore(*opts, args);
  };
  cli::FlagSet& f = cmd->Flags();
  f.Bool(&opts->force, "force", "f", false, "Replace skill directories that differ from the lock file");
  f.Bool(&opts->quiet, "quiet", "q", false, "Suppress all output except errors");
  addLockedFlags(f, &opts->locked);
  return cmd;
}

}  // namespace vex::cmd
