// The restore command: installs what skill-lock.json records, exactly: each
// entry's manifest by its digest, into its recorded directory. The lock file
// is never written.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "cmd/lock_jobs.h"
#include "cmd/report.h"
#include "cmd/signing.h"
#include "project/base_dir.h"
#include "project/installed.h"
#include "project/restore_job.h"
#include "registry/curl_share.h"
#include "skill/lock.h"
#include "ui/format.h"
#include "ui/printer.h"

namespace vex::cmd {
namespace {

struct RestoreOptions {
  LockedFlags locked;
  bool force = false;
  bool quiet = false;
  std::string format;
  oci::RemoteOpener open_remote;
};

// clang-format off
constexpr char kRestoreLong[] =
    "Install every skill that skill-lock.json records, or only the named ones, at exactly the\n"
    "recorded manifest digest, into the recorded directory. The lock file is not changed.\n"
    "\n"
    "A skill whose directory already holds the locked content is left alone. A directory that\n"
    "still holds exactly what this tool installed there (an earlier version, after a pull) is\n"
    "replaced; one with changes of yours is replaced only with --force. Without skill names, a\n"
    "skill directory this tool installed that the lock file no longer records is removed when it\n"
    "is unchanged, and kept when it was changed. Directories this tool did not install are never\n"
    "touched. Up to --jobs skills are restored at a time; one that fails does not stop the others,\n"
    "and the command then exits with status 1. A skill recorded from a registry other than the\n"
    "one the credentials are for fails without a request to it.\n"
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
  project::RestoreReport report;
  bool skipped = false;  // not begun: the credentials had been refused
  bool gone = false;     // the entry was removed from the lock file while restore waited
  // The entry as the lock file held it once the installation was claimed:
  // what was restored (or refused).
  std::optional<skill::SkillLockEntry> current;
};

// What the installation record says this tool put at the entry's
// directory, as a pull with the same checks as the entry's own; none when
// it says nothing, or names something that may not be fetched with these
// credentials (its comparison is then not made, and the directory kept).
struct Installed {
  std::optional<skill::SkillLockEntry> entry;
  std::optional<oci::UnpackerConfig> pull;
};

Installed installedAt(const project::InstalledRecord& record, const std::string& install_dir,
                      const auth::ResolvedParams& creds, const oci::RemoteOpener& open) {
  Installed out;
  const skill::SkillLockEntry* recorded = record.Find(install_dir);
  if (recorded == nullptr) return out;
  out.entry = *recorded;
  auto pull = lockedPull(*recorded, creds, open);
  if (pull.ok()) out.pull = std::move(*pull);
  return out;
}

// Restores `entry` (read with the lock file at the start) once this run
// holds its installation. Another run (a remove, an update) may have
// changed the entry while this one fetched its manifest or waited: what
// the lock file says now is what is restored, so that tree and lock agree.
RestoreResult restoreOne(const RestoreOptions& opts, const skill::SkillLockEntry& entry,
                         const base::Result<oci::UnpackerConfig>& pull, const Installed& installed,
                         const auth::ResolvedParams& creds, const trust::Policy& policy,
                         const ui::Printer& printer, const registry::Context& ctx) {
  if (!pull.ok()) return {pull.status()};
  auto signature = checkSignature(policy, pull->OpenRemote, oci::RemoteParamsOf(*pull), entry.digest, ctx);
  if (!signature.ok()) return {signature.status()};
  auto slot = claimInstallation(entry.install_dir, printer, ctx);
  if (!slot.ok()) return {slot.status()};
  auto lock = skill::LoadLock(skill::kLockFileName);
  if (!lock.ok()) return {lock.status().Wrap("failed to load lock file")};
  const skill::SkillLockEntry* now = lock->FindSkillByNameAndDir(entry.name, entry.install_dir);
  if (now == nullptr) return {.gone = true};
  base::Result<oci::UnpackerConfig> current = *pull;
  if (*now != entry) {
    current = lockedPull(*now, creds, opts.open_remote);
    if (!current.ok()) return {.error = current.status(), .current = *now};
    // The entry changed while this run waited for the installation: what it
    // names now is checked as the first one was.
    auto again = checkSignature(policy, current->OpenRemote, oci::RemoteParamsOf(*current), now->digest, ctx);
    if (!again.ok()) return {.error = again.status(), .current = *now};
  }
  const project::RestoreJob job{
      .pull = *current, .entry = *now, .installed = installed.pull, .force = opts.force};
  auto report = project::RunRestoreJob(*slot, job, ctx);
  if (!report.ok()) return {.error = report.status(), .current = *now};
  return {.error = base::Status::OK(), .report = std::move(*report), .current = *now};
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

// "pdf@1.4.0", and the digest too when the version alone does not tell
// the two apart.
std::string versionShown(const skill::SkillLockEntry& was, const skill::SkillLockEntry& now) {
  std::string shown = was.name + "@" + was.version;
  if (was.version == now.version && was.digest != now.digest)
    shown += " (" + ui::FormatDigest(was.digest) + ")";
  return shown;
}

// The text of a skill left as it was, or of a failure.
std::string refusal(const skill::SkillLockEntry& entry, const Installed& installed, const RestoreResult& r) {
  if (!r.error.ok()) return r.error.message();
  const std::string diff = r.report.diff.Brief();
  if (r.report.outcome == project::RestoreOutcome::kEdited) {
    const skill::SkillLockEntry& was = installed.entry ? *installed.entry : entry;
    return base::Sprintf("'%s' was changed since %s was installed there (%s). Use --force to replace it",
                         entry.install_dir.c_str(), versionShown(was, entry).c_str(), diff.c_str());
  }
  if (!r.report.installed_error.ok() && installed.entry) {
    return base::Sprintf(
        "'%s' differs from the locked content (%s), and %s, which was installed there, could not be "
        "compared with it: %s. Use --force to replace it",
        entry.install_dir.c_str(), diff.c_str(), versionShown(*installed.entry, entry).c_str(),
        r.report.installed_error.message().c_str());
  }
  return base::Sprintf("'%s' differs from the locked content (%s). Use --force to replace it",
                       entry.install_dir.c_str(), diff.c_str());
}

bool failed(const RestoreResult& r) {
  return !r.error.ok() || r.report.outcome == project::RestoreOutcome::kEdited ||
         r.report.outcome == project::RestoreOutcome::kDiffers;
}

void report(const ui::Printer& printer, const skill::SkillLockEntry& entry, const Installed& installed,
            const RestoreResult& r) {
  if (failed(r)) {
    printer.Error("%s: %s", entry.name.c_str(), refusal(entry, installed, r).c_str());
  } else if (r.report.outcome == project::RestoreOutcome::kUnchanged) {
    printer.Success("%s@%s already in place at %s", entry.name.c_str(), entry.version.c_str(),
                    entry.install_dir.c_str());
  } else if (r.report.outcome == project::RestoreOutcome::kReplaced && installed.entry) {
    printer.Success("%s@%s restored into %s, replacing %s", entry.name.c_str(), entry.version.c_str(),
                    entry.install_dir.c_str(), versionShown(*installed.entry, entry).c_str());
  } else {
    printer.Success("%s@%s restored into %s", entry.name.c_str(), entry.version.c_str(),
                    entry.install_dir.c_str());
  }
}

// ---- skills the lock file no longer records ----

// The installations the record names that no lock entry records any more
// (a teammate removed them), whose directories are still there and may be
// ones restore writes to. The others are forgotten at once: nothing to do.
std::vector<skill::SkillLockEntry> retiredInstallations(const project::InstalledRecord& record,
                                                        const skill::SkillLock& lock) {
  std::set<std::string> locked;
  for (const skill::SkillLockEntry& e : lock.skills) locked.insert(base::CleanPath(e.install_dir));
  std::vector<skill::SkillLockEntry> retired;
  for (const skill::SkillLockEntry& e : record.entries) {
    if (locked.count(e.install_dir) > 0) continue;
    if (!skill::CheckInstallName(e.name).ok() || !project::CheckRecordedDir(e).ok()) continue;
    struct stat st {};
    if (::lstat(e.install_dir.c_str(), &st) != 0 && errno == ENOENT) {
      project::ForgetInstalled(skill::kLockFileName, e.install_dir);
      continue;
    }
    retired.push_back(e);
  }
  return retired;
}

struct RetireResult {
  base::Status error;
  project::RetireReport report;
  bool skipped = false;  // left: a run recorded it in the lock file again, or the credentials were refused
};

RetireResult retireOne(const skill::SkillLockEntry& recorded, const auth::ResolvedParams& creds,
                       const RestoreOptions& opts, const ui::Printer& printer, const registry::Context& ctx) {
  auto pull = lockedPull(recorded, creds, opts.open_remote);
  if (!pull.ok()) return {pull.status()};
  auto slot = claimInstallation(recorded.install_dir, printer, ctx);
  if (!slot.ok()) return {slot.status()};
  // Under the claim: another run may have installed a skill there since.
  auto lock = skill::LoadLock(skill::kLockFileName);
  if (!lock.ok()) return {lock.status().Wrap("failed to load lock file")};
  for (const skill::SkillLockEntry& e : lock->skills) {
    if (base::CleanPath(e.install_dir) == recorded.install_dir) return {.skipped = true};
  }
  auto report = project::RunRetireJob(*slot, *pull, recorded, ctx);
  if (!report.ok()) return {report.status()};
  return {base::Status::OK(), std::move(*report)};
}

// Why a directory the lock file no longer records was left as it is;
// empty when it was not.
std::string keptBecause(const skill::SkillLockEntry& recorded, const RetireResult& r) {
  const char* name = recorded.name.c_str();
  const char* dir = recorded.install_dir.c_str();
  if (!r.error.ok()) {
    return base::Sprintf("%s: %s is no longer in skill-lock.json; left as it is: %s", name, dir,
                         r.error.message().c_str());
  }
  if (r.report.outcome == project::RetireOutcome::kEdited) {
    return base::Sprintf(
        "%s: %s is no longer in skill-lock.json, but was changed since %s@%s was installed (%s); "
        "left as it is",
        name, dir, name, recorded.version.c_str(), r.report.diff.Brief().c_str());
  }
  return "";
}

void reportRetired(const ui::Printer& printer, const skill::SkillLockEntry& recorded, const RetireResult& r) {
  if (r.skipped) return;
  if (const std::string kept = keptBecause(recorded, r); !kept.empty()) {
    printer.Warning("%s", kept.c_str());
  } else if (r.report.outcome == project::RetireOutcome::kRemoved) {
    printer.Success("%s@%s removed from %s: no longer in skill-lock.json", recorded.name.c_str(),
                    recorded.version.c_str(), recorded.install_dir.c_str());
  }
}

// What happened to one skill, as the JSON report gives it: a lock entry
// restored, already in place, replacing what was installed, or failed.
base::json::Value toJson(const skill::SkillLockEntry& entry, const Installed& installed,
                         const RestoreResult& r) {
  base::json::Value v = base::json::Value::object();
  v["name"] = entry.name;
  v["version"] = entry.version;
  v["digest"] = entry.digest;
  v["install_dir"] = entry.install_dir;
  if (failed(r)) {
    v["status"] = "failed";
    v["error"] = refusal(entry, installed, r);
  } else if (r.report.outcome == project::RestoreOutcome::kUnchanged) {
    v["status"] = "in_place";
  } else if (r.report.outcome == project::RestoreOutcome::kReplaced && installed.entry) {
    v["status"] = "replaced";
    v["replaced_version"] = installed.entry->version;
    v["replaced_digest"] = installed.entry->digest;
  } else {
    v["status"] = "restored";
  }
  return v;
}

// A lock entry that another run removed while restore waited for it.
base::json::Value skippedJson(const skill::SkillLockEntry& entry) {
  base::json::Value v = base::json::Value::object();
  v["name"] = entry.name;
  v["version"] = entry.version;
  v["digest"] = entry.digest;
  v["install_dir"] = entry.install_dir;
  v["status"] = "skipped";
  v["reason"] = "no longer in skill-lock.json (removed while restore waited)";
  return v;
}

// The same for a directory the lock file no longer records: removed, or
// kept and why.
base::json::Value toJson(const skill::SkillLockEntry& recorded, const RetireResult& r) {
  base::json::Value v = base::json::Value::object();
  v["name"] = recorded.name;
  v["version"] = recorded.version;
  v["digest"] = recorded.digest;
  v["install_dir"] = recorded.install_dir;
  const std::string kept = keptBecause(recorded, r);
  v["status"] = kept.empty() ? "removed" : "kept";
  if (!kept.empty()) v["reason"] = kept;
  return v;
}

// Restores the chosen entries, then (when all are restored) takes away
// what the lock file no longer records; the names of those restored are
// added to restored_names, also when the run fails or is interrupted.
base::Status restore(const RestoreOptions& opts, const std::vector<std::string>& names,
                     const ui::Printer& printer, const registry::Context& ctx,
                     std::vector<std::string>* restored_names, base::json::Value* report_doc,
                     bool* reported) {
  auto lock = loadSweptLock("");
  if (!lock.ok()) return lock.status().Wrap("failed to load lock file");
  auto entries = chooseLocked(*lock, names);
  if (!entries.ok()) return entries.status();
  const project::InstalledRecord record = project::LoadInstalled();
  const std::vector<skill::SkillLockEntry> retired =
      names.empty() ? retiredInstallations(record, *lock) : std::vector<skill::SkillLockEntry>{};
  if (entries->empty() && retired.empty()) {
    printer.Info("No skills installed");
    *reported = true;
    return base::Status::OK();
  }
  auth::SourceMap sources;
  auto creds = resolveCredentialRegistry(opts.locked, &sources);
  if (!creds.ok()) return creds.status();
  auto policy = loadProjectPolicy();
  if (!policy.ok()) return policy.status();

  RefusedCredentials refused;
  if (!entries->empty()) printer.Info("Restoring %zu skill(s) from skill-lock.json...", entries->size());
  auto pulls = lockedPulls(*entries, *creds, opts.open_remote);
  std::vector<Installed> installed;
  for (const skill::SkillLockEntry& e : *entries) {
    installed.push_back(installedAt(record, e.install_dir, *creds, opts.open_remote));
  }
  const HeldBases bases = holdBaseDirs(pulls);
  // An entry whose base cannot be reached fails without a request.
  prefetchManifests(
      &pulls,
      [&](const oci::UnpackerConfig& pull) { return bases.paths.count(base::ParentDir(pull.OutputDir)) > 0; },
      ctx, &refused);
  std::vector<RestoreResult> results(entries->size());
  int restored = 0, unchanged = 0, failures = 0;
  runInOrder(
      entries->size(), opts.locked.jobs,
      [&](size_t i) {
        if (refused.Seen()) {
          results[i].skipped = true;
          return;
        }
        results[i] = restoreOne(opts, (*entries)[i], pulls[i], installed[i], *creds, *policy, printer, ctx);
        refused.Note(results[i].error, creds->registry);
      },
      [&](size_t i) {
        // A skill an interrupt stopped was left as it was: no failure of its own.
        if (!results[i].error.ok() && base::InterruptScope::Interrupted()) return;
        // Not begun, or refused: said once, below. What was done before the
        // refusal came is told as usual.
        if (results[i].skipped || RefusedCredentials::Is(results[i].error)) return;
        if (results[i].gone) {
          printer.Warning("%s: no longer in skill-lock.json (removed while restore waited); skipped",
                          (*entries)[i].name.c_str());
          report_doc->push_back(skippedJson((*entries)[i]));
          return;
        }
        const skill::SkillLockEntry& shown = results[i].current ? *results[i].current : (*entries)[i];
        report(printer, shown, installed[i], results[i]);
        report_doc->push_back(toJson(shown, installed[i], results[i]));
        if (failed(results[i])) {
          ++failures;
        } else if (results[i].report.outcome == project::RestoreOutcome::kUnchanged) {
          ++unchanged;
        } else {
          ++restored;
          restored_names->push_back((*entries)[i].name);
        }
      });
  if (base::InterruptScope::Interrupted())
    return base::Status::Error(base::ErrorKind::kCancelled, "interrupted");

  std::vector<RetireResult> gone(retired.size());
  runInOrder(
      refused.Seen() ? 0 : retired.size(), opts.locked.jobs,
      [&](size_t i) {
        if (refused.Seen()) {
          gone[i].skipped = true;
          return;
        }
        gone[i] = retireOne(retired[i], *creds, opts, printer, ctx);
        refused.Note(gone[i].error, creds->registry);
      },
      [&](size_t i) {
        if (base::InterruptScope::Interrupted() || RefusedCredentials::Is(gone[i].error)) return;
        reportRetired(printer, retired[i], gone[i]);
        if (!gone[i].skipped) report_doc->push_back(toJson(retired[i], gone[i]));
      });
  if (base::InterruptScope::Interrupted())
    return base::Status::Error(base::ErrorKind::kCancelled, "interrupted");
  if (refused.Seen()) return refused.Error(creds->username, credentialOrigin(sources, opts.locked.login));
  *reported = true;  // every skill was handled and told
  printer.Info("Restored %d skill(s), %d already in place, %d failed.", restored, unchanged, failures);
  if (failures > 0) return base::Status::Internal(base::Sprintf("failed to restore %d skill(s)", failures));
  return base::Status::OK();
}

base::Status runRestore(cli::Command& cmd, const RestoreOptions& opts,
                        const std::vector<std::string>& names) {
  auto format = parseFormat(opts.format, {Format::kText, Format::kJson});
  if (!format.ok()) return format.status();
  const bool json = *format == Format::kJson;
  ui::Printer printer = json ? ui::Printer::ForReport(opts.quiet) : ui::NewPrinter(opts.quiet);
  registry::CurlWarmUp warm_up;  // loads libcurl while the lock file is read
  // An interrupt stops every skill still in flight, each left as it was;
  // the process's entry then says what was restored and ends by the signal.
  base::InterruptScope interrupts;
  std::vector<std::string> restored;
  base::json::Value report = base::json::Value::array();
  bool reported = false;
  base::Status st = restore(opts, names, printer, interruptibleContext(), &restored, &report, &reported);
  // What happened to each skill, also when some failed; nothing when the
  // run ended before the skills were all handled.
  if (json && reported) {
    VEX_RETURN_IF_ERROR(writeDocument(cmd.OutOrStdout(), Format::kJson, report));
  }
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
  cmd->usage_on_command_line_errors = true;
  auto opts = std::make_shared<RestoreOptions>();
  opts->open_remote = services.open_remote;
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>& args) {
    VEX_RETURN_IF_ERROR(readPasswordFromStdin(c, &opts->locked.login));
    return runRestore(c, *opts, args);
  };
  cli::FlagSet& f = cmd->Flags();
  f.Bool(&opts->force, "force", "f", false, "Replace skill directories that differ from the lock file");
  f.Bool(&opts->quiet, "quiet", "q", false, "Suppress all output except errors");
  f.String(&opts->format, "format", "", "text", "Output format (text|json)");
  f.SetChoices("format", {"text", "json"});
  addLockedFlags(f, &opts->locked);
  return cmd;
}

}  // namespace vex::cmd
