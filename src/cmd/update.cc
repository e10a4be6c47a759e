// The update command: checks installed skills against the highest version
// tag of their repositories and, unless only asked to check, pulls the newer
// versions and records them in skill-lock.json.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "auth/registry_value.h"
#include "auth/resolver.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "cmd/report.h"
#include "cmd/signing.h"
#include "oci/unpacker.h"
#include "project/restore_job.h"
#include "registry/errors.h"
#include "skill/lock.h"
#include "skill/version.h"
#include "ui/format.h"
#include "ui/printer.h"

namespace vex::cmd {
namespace {

// The update command's flags.
struct UpdateOptions {
  bool all = false;
  bool dry_run = false;
  bool force = false;
  bool check_only = false;
  std::string directory;
  bool quiet = false;
  bool exit_code = false;  // status 2 when updates are available
  std::string format;
  LoginFlags login;
  oci::RemoteOpener open_remote;
};

// One paragraph a line, the shared ones by name.
// clang-format off
constexpr char kUpdateLong[] =
    "Check and update installed skills to their latest available versions.\n"
    "\n"
    "If a skill name is provided, only that skill will be checked/updated.\n"
    "If --all flag is set, all installed skills will be checked/updated.\n"
    "\n"
    VEX_AUTHENTICATION_HELP
    "Exit status for scripts:\n"
    "  With --exit-code, --check-only and --dry-run end with status 2 when updates are available,\n"
    "  0 when there are none and 1 on any failure, as terraform plan -detailed-exitcode does: the\n"
    "  status of a failure stays apart from the news. Without it they end with 0 either way.\n"
    "\n"
    "Examples:\n"
    "  # Update a specific skill\n"
    "  %[1]s update my-skill -u user -p pass\n"
    "\n"
    "  # Update all installed skills\n"
    "  %[1]s update --all -u user -p pass\n"
    "\n"
    "  # Check for available updates without installing\n"
    "  %[1]s update --all --check-only -u user -p pass\n"
    "\n"
    "  # Dry run - show what would be updated\n"
    "  %[1]s update --all --dry-run -u user -p pass\n"
    "\n"
    "  # In CI: status 2 when a skill is behind\n"
    "  %[1]s update --all --check-only --exit-code -u user -p pass";
// clang-format on

// The outcome of checking one skill.
struct updateResult {
  std::string Name;
  std::string CurrentVersion;
  std::string LatestVersion;  // empty when the check failed
  bool Updated = false;       // never set
  base::Status Error;         // OK when the check succeeded
  std::string Registry;
  std::string Namespace;
  skill::SkillLockEntry Entry;  // the lock entry that was checked
  bool Pinned = false;          // installed by a digest pin: not checked, never updated
};

bool hasUpdate(const updateResult& r) {
  return r.Error.ok() && !r.Pinned && !r.LatestVersion.empty() &&
         skill::CompareVersions(r.LatestVersion, r.CurrentVersion) == 1;
}

// Where the skill of a lock entry is fetched from: its repository under the
// resolved registry and namespace (environment or configuration), else
// those the entry recorded. The entry comes from the lock file, which
// anyone may have written, so its name is checked as an install name too.
base::Result<PullTarget> targetOf(const skill::SkillLockEntry& entry, const auth::ResolvedParams& resolved) {
  auto repo_name = repoNameOf(entry.name);
  if (!repo_name.ok()) return repo_name.status();
  VEX_RETURN_IF_ERROR(skill::CheckInstallName(entry.name));
  PullTarget target{.registry = resolved.registry,
                    .ns = resolved.namespace_.empty() ? entry.namespace_ : resolved.namespace_,
                    .repo = *repo_name};
  if (target.registry.empty()) {
    if (entry.registry.empty()) {
      return base::Status::Invalid(
          base::Sprintf("registry is required for skill %s", base::Quote(entry.name).c_str()));
    }
    // Read as a flag is: a lock file may have been written by hand.
    auto recorded = auth::NormalizeRegistry(entry.registry);
    if (!recorded.ok()) return recorded.status();
    target.registry = *recorded;
  }
  return target;
}

// The credentials a registry gets, and an authentication failure of one
// that got none although they were given, told as such.
auth::ResolvedParams credentialsFor(const auth::CredentialScope& scope, const std::string& registry) {
  const auth::Credentials creds = scope.For(registry);
  return auth::ResolvedParams{.username = creds.username, .password = creds.password};
}
base::Status explained(const base::Status& st, const auth::CredentialScope& scope,
                       const std::string& registry) {
  return explainWithheld(st, scope, registry, kNamingRegistryWithoutFlag);
}

updateResult checkSkillUpdate(const skill::SkillLockEntry& entry, const auth::ResolvedParams& resolved,
                              const auth::CredentialScope& scope, const oci::RemoteOpener& open,
                              const registry::Context& ctx) {
  updateResult result;
  result.Name = entry.name;
  result.CurrentVersion = entry.version;
  result.Registry = entry.registry;
  result.Namespace = entry.namespace_;
  result.Entry = entry;
  // A pin is the user's choice of one manifest: kept until another pinned
  // install moves it, and nothing to ask the registry about.
  if (entry.pinned) {
    result.Pinned = true;
    return result;
  }

  auto target = targetOf(entry, resolved);
  if (!target.ok()) {
    result.Error = target.status();
    return result;
  }
  const auth::ResolvedParams creds = credentialsFor(scope, target->registry);
  auto tags = listTagsForUpdate(ctx, open, target->registry, target->ns, target->repo, creds.username,
                                creds.password);
  if (!tags.ok()) {
    result.Error = explained(tags.status().Wrap("failed to list tags"), scope, target->registry);
    return result;
  }
  result.LatestVersion = skill::ChooseVersion(*tags, entry.version);
  if (result.LatestVersion.empty()) result.Error = base::Status::NotFound("no versions found");
  return result;
}

// Checks run at the same time at most: enough to hide the round trips of a
// long lock file, few enough not to flood a registry.
constexpr size_t kMaxConcurrentChecks = 4;

// Checks every entry, up to kMaxConcurrentChecks at a time; the results come
// back in the entries' order, so what is printed does not depend on which
// answer came first. checkSkillUpdate prints nothing and shares no state.
std::vector<updateResult> checkAll(const std::vector<skill::SkillLockEntry>& entries,
                                   const auth::ResolvedParams& resolved, const auth::CredentialScope& scope,
                                   const oci::RemoteOpener& open, const registry::Context& ctx,
                                   RefusedCredentials* refused) {
  std::vector<updateResult> results(entries.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
      if (refused->Seen()) return;  // the others would be refused alike
      results[i] = checkSkillUpdate(entries[i], resolved, scope, open, ctx);
      auto target = targetOf(entries[i], resolved);
      refused->Note(results[i].Error, target.ok() ? target->registry : entries[i].registry);
    }
  };
  std::vector<std::thread> pool;
  const size_t checkers = std::min(kMaxConcurrentChecks, entries.size());
  const size_t helpers = checkers > 0 ? checkers - 1 : 0;
  for (size_t i = 0; i < helpers; ++i) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the checks still all run
    }
  }
  worker();  // this thread is one of the checkers
  for (std::thread& t : pool) t.join();
  return results;
}

// Where an update may write: only the path the --directory flag gives. A
// lock entry recorded for another directory is never followed there.
base::Status checkUpdateTarget(const skill::SkillLockEntry& entry, const project::InstallSlot& slot,
                               bool force) {
  const std::string& install_path = slot.path();
  if (!entry.install_dir.empty() && base::CleanPath(entry.install_dir) != install_path) {
    std::string text = base::Sprintf("skill '%s' is installed at '%s', not at '%s'", entry.name.c_str(),
                                     entry.install_dir.c_str(), install_path.c_str());
    if (base::BaseName(entry.install_dir) == entry.name) {
      text += "; update it with --directory " + base::ParentDir(entry.install_dir);
    }
    return base::Status::Invalid(text);
  }
  auto kind = slot.Inspect();  // a link on the way is refused, --force or not
  if (!kind.ok()) return kind.status();
  if (force) return base::Status::OK();
  if (*kind == project::PathKind::kSymlink) {
    return base::Status::Invalid(base::Sprintf(
        "installation directory '%s' is a symbolic link, not followed. Use --force to replace it",
        install_path.c_str()));
  }
  if (*kind == project::PathKind::kOther) {
    return base::Status::Invalid(base::Sprintf(
        "installation directory '%s' is not a directory. Use --force to replace it", install_path.c_str()));
  }
  return base::Status::OK();
}

// The entry as the lock file holds it now, under the installation's claim:
// another run may have changed it since the check.
base::Result<skill::SkillLockEntry> currentEntry(const skill::SkillLockEntry& checked) {
  auto lock = skill::LoadLock(skill::kLockFileName);
  if (!lock.ok()) return lock.status().Wrap("failed to load lock file");
  const skill::SkillLockEntry* entry = lock->FindSkillByNameAndDir(checked.name, checked.install_dir);
  if (entry == nullptr) {
    return base::Status::NotFound(base::Sprintf("skill '%s' is not installed", checked.name.c_str()));
  }
  return *entry;
}

// "<name>@<version>".
std::string versionOf(const skill::SkillLockEntry& entry, const std::string& version) {
  return entry.name + "@" + version;
}

// What update may bring over from the installation: files the user added.
// A file of the installed version the user changed, or an installed
// version that cannot be had to compare with, leaves the skill as it is.
base::Result<std::vector<std::string>> addedSinceInstalled(
    const skill::SkillLockEntry& entry, const PullTarget& target, const std::string& new_version,
    const auth::ResolvedParams& resolved, const UpdateOptions& opts, const std::string& install_path,
    const registry::Context& ctx) {
  const std::string replace_hint =
      base::Sprintf("Use --force to replace them: the whole directory then becomes %s",
                    versionOf(entry, new_version).c_str());
  auto unknown = [&](const std::string& why) {
    return base::Status::Invalid(base::Sprintf(
        "'%s' cannot be compared with %s, which it was installed from: %s. Use --force to replace the whole "
        "directory with %s",
        install_path.c_str(), versionOf(entry, entry.version).c_str(), why.c_str(),
        versionOf(entry, new_version).c_str()));
  };
  if (entry.digest.empty()) return unknown("no digest recorded");
  PullTarget installed = target;
  installed.version = entry.version;
  installed.digest = entry.digest;
  const project::InstallJob was = newInstallJob(installed, resolved, install_path, opts.open_remote, entry);
  auto changes = project::ChangesSinceInstalled(install_path, was.pull, ctx);
  if (!changes.ok()) {
    if (changes.status().Is(registry::ErrCredentialsRefused()) || ctx.IsCancelled()) return changes.status();
    return unknown(changes.status().message());
  }
  if (!changes->changed.Empty()) {
    return base::Status::Invalid(base::Sprintf("'%s' has changes to files of %s (%s), left as they are. %s",
                                               install_path.c_str(), versionOf(entry, entry.version).c_str(),
                                               changes->changed.Brief().c_str(), replace_hint.c_str()));
  }
  return std::move(changes->added);
}

base::Status performUpdate(const UpdateOptions& opts, const skill::SkillLockEntry& checked,
                           const std::string& new_version, const auth::ResolvedParams& resolved,
                           const auth::CredentialScope& scope, const trust::Policy& policy,
                           const ui::Printer& printer, const registry::Context& ctx) {
  auto target = targetOf(checked, resolved);
  if (!target.ok()) return target.status();
  PullTarget pull = *target;
  pull.version = new_version;
  const std::string install_path = skill::GetInstallDir(opts.directory, checked.name);
  auto slot = claimInstallation(install_path, printer, ctx);
  if (!slot.ok()) return slot.status();
  auto entry = currentEntry(checked);
  if (!entry.ok()) return entry.status();
  VEX_RETURN_IF_ERROR(checkUpdateTarget(*entry, *slot, opts.force));
  const auth::ResolvedParams creds = credentialsFor(scope, pull.registry);
  auto signer = requireSignature(policy, &pull, creds.username, creds.password, opts.open_remote, ctx, printer);
  if (!signer.ok()) return signer.status();

  // The lock keeps the registry and namespace the entry recorded.
  const skill::SkillLockEntry updated{.name = entry->name,
                                      .version = new_version,
                                      .registry = entry->registry,
                                      .namespace_ = entry->namespace_,
                                      .signed_by = *signer};
  project::InstallJob job = newInstallJob(pull, creds, install_path, opts.open_remote, updated);
  // Without --force the files of the installed version go (replaced by the
  // new version's, or dropped with it) and the user's own files stay; with
  // it, the new version replaces the whole directory.
  if (!opts.force) {
    auto added = addedSinceInstalled(*entry, *target, new_version, creds, opts, install_path, ctx);
    if (!added.ok()) return added.status();
    job.carried = std::move(*added);
  }
  job.replacing = *entry;
  // No spinner beside a report.
  PullReporter reporter(printer, opts.quiet || opts.format == "json", refOf(pull), install_path);
  project::JobReport outcome;
  base::Status st = project::RunInstallJob(
      *slot, job, reporter, ctx, [&] { printer.Success("✓ Downloaded v%s", new_version.c_str()); }, &outcome);
  if (st.Is(project::ErrCarriedPathTaken())) {
    return base::Status::Invalid(base::Sprintf(
        "'%s' holds files of yours where %s has its own (%s), left as they are. Use --force to replace "
        "them: the whole directory then becomes %s",
        install_path.c_str(), versionOf(*entry, new_version).c_str(), base::Join(outcome.taken, ", ").c_str(),
        versionOf(*entry, new_version).c_str()));
  }
  if (!st.ok()) {
    return outcome.failed_step == project::JobStep::kPull
               ? explained(st.Wrap("failed to pull artifact"), scope, pull.registry)
               : st;
  }
  printer.Success("✓ Updated skill-lock.json");
  if (outcome.carried_files > 0) {
    printer.Success("✓ Kept %zu file(s) you added in %s (verify lists them as added)", outcome.carried_files,
                    install_path.c_str());
  }
  return base::Status::OK();
}

// What became of one checked skill, as the JSON report gives it.
base::json::Value toJson(const updateResult& r, bool installs, const base::Status* update) {
  base::json::Value v = base::json::Value::object();
  v["name"] = r.Name;
  v["install_dir"] = r.Entry.install_dir;
  v["installed_version"] = r.CurrentVersion;
  v["highest_version"] = r.LatestVersion;
  const bool newer = hasUpdate(r);
  v["major"] = newer && skill::IsMajorStep(r.CurrentVersion, r.LatestVersion);
  v["pinned"] = r.Pinned;
  const base::Status* failure =
      !r.Error.ok() ? &r.Error : (update != nullptr && !update->ok() ? update : nullptr);
  if (r.Pinned) {
    v["status"] = "pinned";
  } else if (failure != nullptr) {
    v["status"] = "failed";
  } else if (!newer) {
    v["status"] = "up_to_date";
  } else {
    v["status"] = installs ? "updated" : "available";
  }
  if (failure != nullptr) v["error"] = failure->message();
  return v;
}

// An interrupted update: the skill being updated was left as it was, and
// those updated before it stay updated.
base::Status interruptedAfter(const std::string& name, const std::vector<std::string>& updated) {
  if (updated.empty()) return interruptedStatus();
  return base::Status::Error(
      base::ErrorKind::kInterrupted,
      base::Sprintf("interrupted: %s was left as it was; updated before the interrupt: %s", name.c_str(),
                    base::Join(updated, ", ").c_str()));
}

// The closing line of a run that installs nothing: n updates are available;
// "up to date" and "no updates" are said only when every check succeeded.
void printCheckSummary(const UpdateOptions& opts, const ui::Printer& printer, int n, bool all_checked) {
  if (opts.check_only) {
    if (n > 0) {
      printer.Info("%d update(s) available.", n);
    } else if (all_checked) {
      printer.Info("All skills are up to date.");
    }
  } else if (opts.dry_run) {
    if (n > 0) {
      printer.Info("Would update %d skill(s).", n);
    } else if (all_checked) {
      printer.Info("No updates available.");
    }
  } else if (all_checked) {
    printer.Info("All skills are up to date.");
  }
}

// The command's outcome from what failed: the checks that could not be made
// and the updates that did not happen.
base::Status updateFailure(int failed_checks, int failed_updates) {
  if (failed_checks == 0 && failed_updates == 0) return base::Status::OK();
  if (failed_checks == 0) {
    return base::Status::Internal(base::Sprintf("failed to update %d skill(s)", failed_updates));
  }
  if (failed_updates == 0) {
    return base::Status::Internal(base::Sprintf("failed to check %d skill(s)", failed_checks));
  }
  return base::Status::Internal(
      base::Sprintf("failed to check %d skill(s) and to update %d skill(s)", failed_checks, failed_updates));
}

void printResults(const ui::Printer& printer, const std::vector<updateResult>& results) {
  for (const updateResult& r : results) {
    if (r.Pinned) {
      // The way to move it: install another pinned reference over it.
      std::string install =
          base::Sprintf("%s install %s/%s/%s:<version>@sha256:<digest> --force", CmdPrefix().c_str(),
                        r.Registry.c_str(), r.Namespace.c_str(), r.Name.c_str());
      const std::string base_dir = base::ParentDir(r.Entry.install_dir);
      if (!r.Entry.install_dir.empty() && base_dir != "skills") install += " --dir " + base_dir;
      printer.Success(
          "✓ %s: pinned to %s (%s), left as it is; to move it, install another pinned reference: %s",
          r.Name.c_str(), r.CurrentVersion.c_str(), ui::FormatDigest(r.Entry.digest).c_str(),
          install.c_str());
    } else if (!r.Error.ok()) {
      printer.Error("✗ %s: %s", r.Name.c_str(), r.Error.message().c_str());
    } else if (skill::CompareVersions(r.LatestVersion, r.CurrentVersion) <= 0) {
      printer.Success("✓ %s: already up to date", r.Name.c_str());
    } else {
      printer.Success("✓ %s: %s → %s (available)", r.Name.c_str(), r.CurrentVersion.c_str(),
                      r.LatestVersion.c_str());
    }
  }
}

// The lock entries to check: every one with --all; else the one named, for
// the directory being updated when there are several of that name.
base::Result<std::vector<skill::SkillLockEntry>> chooseEntries(const UpdateOptions& opts,
                                                               const std::vector<std::string>& args) {
  // What a killed run left is finished first, so that the lock tells the
  // truth; also when there turns out to be nothing to update.
  auto lock = loadSweptLock(opts.directory);
  if (!lock.ok()) return lock.status().Wrap("failed to load lock file");
  if (opts.all) return lock->skills;
  const skill::SkillLockEntry* entry =
      lock->FindSkillByNameAndDir(args[0], skill::GetInstallDir(opts.directory, args[0]));
  if (entry == nullptr) entry = lock->FindSkill(args[0]);
  if (entry == nullptr) {
    return base::Status::NotFound(base::Sprintf("skill '%s' is not installed", args[0].c_str()));
  }
  return std::vector<skill::SkillLockEntry>{*entry};
}

// Installs each available update in turn; a failed one is reported and the
// rest still go. Returns how many failed. An interrupt stops the run: the
// update it came in is undone when it still can be, and no later one begins.
base::Result<int> applyUpdates(const UpdateOptions& opts, const std::vector<updateResult>& updates,
                               const auth::ResolvedParams& resolved, const auth::CredentialScope& scope,
                               const trust::Policy& policy, const ui::Printer& printer,
                               const registry::Context& ctx, RefusedCredentials* refused,
                               std::vector<base::Status>* outcomes) {
  std::vector<std::string> updated;
  int failed = 0;
  outcomes->assign(updates.size(), base::Status::OK());
  for (size_t i = 0; i < updates.size(); ++i) {
    const updateResult& r = updates[i];
    if (base::InterruptScope::Interrupted()) return interruptedAfter(r.Name, updated);
    printer.Info("%s", "");
    printer.Info("Updating %s...", r.Name.c_str());
    base::Status st = performUpdate(opts, r.Entry, r.LatestVersion, resolved, scope, policy, printer, ctx);
    if (!st.ok() && base::InterruptScope::Interrupted()) return interruptedAfter(r.Name, updated);
    auto target = targetOf(r.Entry, resolved);
    if (refused->Note(st, target.ok() ? target->registry : r.Registry)) return 0;  // said once, by the caller
    (*outcomes)[i] = st;
    if (st.ok()) {
      updated.push_back(r.Name);
    } else {
      ++failed;
      printer.Error("✗ Failed to update %s: %s", r.Name.c_str(), st.message().c_str());
    }
  }
  printer.Info("%s", "");
  if (!updated.empty()) printer.Success("Updated %zu skill(s) successfully!", updated.size());
  return failed;
}

// The JSON report of a run: one object per checked skill, in lock order;
// `outcomes` gives the update of each skill that had one, in that order.
base::json::Value updateReport(const UpdateOptions& opts, const std::vector<updateResult>& results,
                               const std::vector<base::Status>& outcomes) {
  const bool installs = !opts.check_only && !opts.dry_run;
  base::json::Value report = base::json::Value::array();
  size_t next = 0;
  for (const updateResult& r : results) {
    const base::Status* update = nullptr;
    if (installs && hasUpdate(r) && next < outcomes.size()) update = &outcomes[next++];
    report.push_back(toJson(r, installs, update));
  }
  return report;
}

// The news of a run that installs nothing, for --exit-code: status 2
// when updates are available and every check succeeded.
base::Status checkOutcome(const UpdateOptions& opts, int available, int failed_checks) {
  base::Status st = updateFailure(failed_checks, 0);
  if (!st.ok() || !opts.exit_code || available == 0) return st;
  return ErrUpdatesAvailable();
}

base::Status update(cli::Command& cmd, const UpdateOptions& opts, const std::vector<std::string>& args,
                    const ui::Printer& printer, const registry::Context& ctx) {
  const bool report = opts.format == "json";
  auto chosen = chooseEntries(opts, args);
  if (!chosen.ok()) return chosen.status();
  if (chosen->empty()) {
    printer.Info("No skills installed");
    if (report) return writeDocument(cmd.OutOrStdout(), Format::kJson, base::json::Value::array());
    return base::Status::OK();
  }
  auto resolver = auth::NewParamResolver();
  if (!resolver.ok()) return resolver.status().Wrap("failed to initialize parameter resolver");
  auto [resolved, sources] = resolver->ResolveAll("", "", opts.login.username, opts.login.password);
  VEX_RETURN_IF_ERROR(normalizeRegistry(&resolved));
  VEX_RETURN_IF_ERROR(requireCredentials(resolved));
  // The credentials go to the registry the environment or the configuration
  // names, which overrides the entries' own; an entry's registry that only
  // the lock file names gets none.
  const auth::CredentialScope scope = auth::CredentialScope::Of(*resolver, resolved, sources);
  if (!resolved.registry.empty()) {
    const std::string withheld = scope.Withheld(resolved.registry, kNamingRegistryWithoutFlag);
    if (!withheld.empty()) return base::Status::Invalid(withheld);
  }
  RefusedCredentials refused;
  // (a structured binding cannot be captured by clang 14)
  const std::string username = resolved.username;
  const CredentialOrigin origin = credentialOrigin(sources, opts.login);
  auto refusal = [&] { return refused.Error(username, origin); };

  printer.Info("Checking for updates...");
  const std::vector<updateResult> results =
      checkAll(*chosen, resolved, scope, opts.open_remote, ctx, &refused);
  if (base::InterruptScope::Interrupted()) return interruptedStatus();
  if (refused.Seen()) return refusal();
  std::vector<updateResult> updates;
  std::copy_if(results.begin(), results.end(), std::back_inserter(updates), hasUpdate);
  printResults(printer, results);

  const int n = static_cast<int>(updates.size());
  const int failed_checks = static_cast<int>(
      std::count_if(results.begin(), results.end(), [](const updateResult& r) { return !r.Error.ok(); }));
  // A check that failed means nobody knows whether that skill is up to date:
  // the summary never says so, and the command fails once it has done what
  // it could for the others.
  if (opts.check_only || opts.dry_run || n == 0) {
    printCheckSummary(opts, printer, n, failed_checks == 0);
    if (report)
      VEX_RETURN_IF_ERROR(writeDocument(cmd.OutOrStdout(), Format::kJson, updateReport(opts, results, {})));
    return opts.check_only || opts.dry_run ? checkOutcome(opts, n, failed_checks)
                                           : updateFailure(failed_checks, 0);
  }
  // A policy that cannot be read fails the run before any update begins.
  auto policy = loadProjectPolicy();
  if (!policy.ok()) return policy.status();
  std::vector<base::Status> outcomes;
  auto failed_updates =
      applyUpdates(opts, updates, resolved, scope, *policy, printer, ctx, &refused, &outcomes);
  if (!failed_updates.ok()) return failed_updates.status();
  if (refused.Seen()) return refusal();
  if (report)
    VEX_RETURN_IF_ERROR(
        writeDocument(cmd.OutOrStdout(), Format::kJson, updateReport(opts, results, outcomes)));
  return updateFailure(failed_checks, *failed_updates);
}

base::Status runUpdate(cli::Command& cmd, const UpdateOptions& opts, const std::vector<std::string>& args) {
  auto format = parseFormat(opts.format, {Format::kText, Format::kJson});
  if (!format.ok()) return format.status();
  if (opts.exit_code && !opts.check_only && !opts.dry_run) {
    return cli::UsageError("--exit-code needs --check-only or --dry-run");
  }
  ui::Printer printer =
      *format == Format::kJson ? ui::Printer::ForReport(opts.quiet) : ui::NewPrinter(opts.quiet);
  if (args.empty() && !opts.all) {
    return base::Status::Invalid("must specify skill-name or use --all to update all skills");
  }
  if (!args.empty() && opts.all) return base::Status::Invalid("cannot specify skill-name when using --all");
  // One scope for the whole run: an interrupt stops the checks and the
  // update under way (undone while it still can be), and no later update
  // begins; the process's entry then says what was left and ends by the
  // signal.
  base::InterruptScope interrupts;
  base::Status st = update(cmd, opts, args, printer, interruptibleContext());
  if (!st.ok() && !st.IsInterrupted() && base::InterruptScope::Interrupted()) return interruptedStatus();
  return st;
}

}  // namespace

std::unique_ptr<cli::Command> NewUpdateCommand(const Services& services) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "update [skill-name]";
  cmd->short_desc = "Update installed skills to latest version";
  cmd->long_desc = withCmdPrefix(kUpdateLong);
  cmd->args = cli::MaximumNArgs(1);
  auto opts = std::make_shared<UpdateOptions>();
  opts->open_remote = services.open_remote;
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>& args) {
    VEX_RETURN_IF_ERROR(readPasswordFromStdin(c, &opts->login));
    return runUpdate(c, *opts, args);
  };
  cli::FlagSet& f = cmd->Flags();
  f.Bool(&opts->all, "all", "", false, "Update all installed skills");
  f.Bool(&opts->dry_run, "dry-run", "", false, "Only check, do not update");
  f.Bool(&opts->force, "force", "f", false, "Force update (ignore compatibility checks)");
  f.Bool(&opts->check_only, "check-only", "", false, "Only check for available updates");
  f.String(&opts->directory, "directory", "d", "./skills", "Skill installation directory");
  f.Bool(&opts->quiet, "quiet", "q", false, "Suppress all output except errors");
  f.Bool(&opts->exit_code, "exit-code", "", false,
         "With --check-only or --dry-run: exit 2 when updates are available (as terraform plan "
         "-detailed-exitcode)");
  f.String(&opts->format, "format", "", "text", "Output format (text|json)");
  f.SetChoices("format", {"text", "json"});
  addLoginFlags(f, &opts->login);
  return cmd;
}

}  // namespace vex::cmd
