// The install command: downloads one published skill into a local
// directory and records it in skill-lock.json.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/resolver.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "cmd/report.h"
#include "cmd/signing.h"
#include "oci/unpacker.h"
#include "registry/curl_share.h"
#include "skill/lock.h"
#include "skill/mapping.h"
#include "skill/version.h"
#include "ui/format.h"
#include "ui/printer.h"

namespace vex::cmd {
namespace {

// The install command's flags.
struct InstallOptions {
  std::string version;
  std::string registry;
  std::string ns;
  bool force = false;
  std::string dir;
  bool quiet = false;
  std::string format;
  LoginFlags login;
  oci::RemoteOpener open_remote;
};

// One paragraph a line, the shared ones by name.
// clang-format off
constexpr char kInstallLong[] =
    "Install a skill from an OCI registry to a local directory.\n"
    "\n"
    "The skill will be downloaded, extracted, and tracked in skill-lock.json.\n"
    "If the skill is already installed, use --force to overwrite.\n"
    "\n"
    VEX_AUTHENTICATION_HELP
    VEX_REFERENCE_FORMAT_HELP
    VEX_REGISTRY_ENDPOINT_HELP
    "Examples:\n"
    "  # Install latest version of a skill\n"
    "  %[1]s install my-skill -r <instance>-registry.eu-central-1.cr.velmora.cloud -n skills -u user -p "
    "pass\n"
    "\n"
    "  # Install specific version using reference format\n"
    "  %[1]s install <instance>-registry.eu-central-1.cr.velmora.cloud/skills/my-skill:1.2.0 -u user -p "
    "pass\n"
    "\n"
    "  # Install to custom directory\n"
    "  %[1]s install my-skill --dir ./my-skills -r <instance>-registry.eu-central-1.cr.velmora.cloud -n "
    "skills "
    "-u user -p pass\n"
    "\n"
    "  # Force reinstall\n"
    "  %[1]s install my-skill --force -r <instance>-registry.eu-central-1.cr.velmora.cloud -n skills -u user "
    "-p pass";
// clang-format on

// Asks the registry for the repository's tags and picks the highest.
base::Result<std::string> resolveLatest(const ui::Printer& printer, const std::string& skill_name,
                                        const std::string& repo_name, const auth::ResolvedParams& p,
                                        const oci::RemoteOpener& open, const registry::Context& ctx) {
  printer.Step("🔍", "Resolving latest version for %s", skill_name.c_str());
  auto tags = listRemoteTags(ctx, open, p.registry, p.namespace_, repo_name, p.username, p.password);
  if (!tags.ok()) return tags.status().Wrap("failed to list tags");
  std::string version = skill::ChooseVersion(*tags);
  if (version.empty()) {
    return base::Status::NotFound(base::Sprintf("no versions found for skill '%s'", skill_name.c_str()));
  }
  printer.Success("Latest version: %s", version.c_str());
  return version;
}

// Refuses to overwrite what is at the installation path unless --force is
// given, and never follows a symbolic link there.
base::Status checkInstallTarget(const project::InstallSlot& slot, bool force) {
  const std::string& install_path = slot.path();
  auto kind = slot.Inspect();
  if (!kind.ok()) return kind.status();
  if (force || *kind == project::PathKind::kMissing) return base::Status::OK();
  if (*kind == project::PathKind::kSymlink) {
    return base::Status::Invalid(base::Sprintf(
        "installation directory '%s' is a symbolic link, not followed. Use --force to replace it",
        install_path.c_str()));
  }
  return base::Status::Invalid(base::Sprintf(
      "installation directory '%s' already exists. Use --force to overwrite", install_path.c_str()));
}

// One installation, resolved: what is pulled, from where, to where.
struct InstallPlan {
  std::string skill_name;
  auth::ResolvedParams params;
  PullTarget target;
  std::string install_path;
  std::optional<project::InstallSlot> slot;  // held until the lock file is written
  // The entry the install replaces (with --force), read under the slot: the
  // journal names it, so that a sweep finishes only that change.
  std::optional<skill::SkillLockEntry> replacing;
  std::string signed_by;  // the key that signed it, when the project's policy asks for one
  // Asked for by digest; not taken from target.digest, which the signature
  // check fills in for every install it checks.
  bool pinned = false;
};

// Everything an install needs to know before it writes anything: the
// registry parameters, the repository and installation names, that nothing
// is in the way (unless --force), and the version (the highest tag for
// "latest").
base::Result<InstallPlan> planInstall(const InstallOptions& opts, const Requested& wanted,
                                      const trust::Policy& policy, bool hints, const ui::Printer& printer,
                                      const registry::Context& ctx) {
  InstallPlan plan;
  plan.skill_name = wanted.name;
  plan.pinned = !wanted.digest.empty();
  auto params = resolveRegistryParams(wanted, opts.login.username, opts.login.password, opts.quiet || !hints);
  if (!params.ok()) return params.status();
  plan.params = *params;

  auto repo_name = repoNameOf(plan.skill_name);
  if (!repo_name.ok()) return repo_name.status();
  if (*repo_name != plan.skill_name) {
    printer.Info("Skill name %s sanitized to %s for remote repository", base::Quote(plan.skill_name).c_str(),
                 base::Quote(*repo_name).c_str());
  }
  VEX_RETURN_IF_ERROR(skill::CheckInstallName(plan.skill_name));

  plan.install_path = skill::GetInstallDir(opts.dir, plan.skill_name);
  // The lock file holds only UTF-8: a directory it cannot spell would be
  // recorded as another one, and tree and lock would disagree.
  if (!base::IsValidUTF8(plan.install_path)) {
    return base::Status::Invalid("invalid installation directory " + base::Quote(plan.install_path) +
                                 ": skill-lock.json can only record a path that is valid UTF-8");
  }
  auto slot = claimInstallation(plan.install_path, printer, ctx);
  if (!slot.ok()) return slot.status();
  plan.slot.emplace(std::move(*slot));
  auto lock = skill::LoadLock(skill::kLockFileName);
  if (!lock.ok()) return lock.status().Wrap("failed to load lock file");
  if (const skill::SkillLockEntry* entry = lock->FindSkillByNameAndDir(plan.skill_name, plan.install_path);
      entry != nullptr && !opts.force) {
    return base::Status::Invalid(
        base::Sprintf("skill '%s' is already installed at '%s' (version %s). Use --force to overwrite",
                      plan.skill_name.c_str(), plan.install_path.c_str(), entry->version.c_str()));
  }
  // The entry the new one takes the place of: this directory's, else one
  // recorded without a directory (as AddOrUpdate replaces it).
  const skill::SkillLockEntry* replaced = lock->FindSkillByNameAndDir(plan.skill_name, plan.install_path);
  if (replaced == nullptr) replaced = lock->FindSkillByNameAndDir(plan.skill_name, "");
  if (replaced != nullptr) plan.replacing = *replaced;

  std::string version = wanted.version;
  if (version == "latest" || version.empty()) {
    auto latest = resolveLatest(printer, plan.skill_name, *repo_name, plan.params, opts.open_remote, ctx);
    if (!latest.ok()) return latest.status();
    version = *latest;
  }
  VEX_RETURN_IF_ERROR(checkInstallTarget(*plan.slot, opts.force));
  plan.target = PullTarget{plan.params.registry, plan.params.namespace_, *repo_name, version, wanted.digest};
  if (!wanted.digest.empty())
    VEX_RETURN_IF_ERROR(checkPinnedTag(plan.target, plan.params, opts.open_remote, ctx));
  auto signer = requireSignature(policy, &plan.target, plan.params.username, plan.params.password,
                                 opts.open_remote, ctx, printer);
  if (!signer.ok()) return signer.status();
  plan.signed_by = *signer;
  return plan;
}

// Versions named after a failed install, at most.
constexpr size_t kNamedVersions = 5;

// After a pull that found nothing: when the version asked for is not a tag
// of the repository, the line that names the highest versions that are;
// empty otherwise.
std::string existingVersions(const InstallPlan& plan, const oci::RemoteOpener& open,
                             const registry::Context& ctx) {
  const PullTarget& t = plan.target;
  auto tags = listRemoteTags(ctx, open, t.registry, t.ns, t.repo, plan.params.username, plan.params.password);
  if (!tags.ok() || std::find(tags->begin(), tags->end(), t.version) != tags->end()) return "";
  const std::vector<std::string> versions = skill::VersionsHighestFirst(*tags);
  if (versions.empty()) return t.registry + "/" + t.ns + "/" + t.repo + " has no versions";
  std::vector<std::string> named;
  for (size_t i = 0; i < versions.size() && i < kNamedVersions; ++i) named.push_back(versions[i]);
  std::string more = versions.size() > kNamedVersions
                         ? base::Sprintf(" and %zu more", versions.size() - kNamedVersions)
                         : std::string();
  return "versions that exist: " + base::Join(named, ", ") + more;
}

// One skill of the command line: what was installed, or why not, as the
// JSON report gives it.
struct InstallRecord {
  std::string name;
  skill::SkillLockEntry entry;  // as recorded in skill-lock.json, when installed
  base::Status error;
  std::string versions;  // the line naming the versions that exist, after a version that does not
};

base::json::Value toJson(const InstallRecord& r) {
  base::json::Value v = base::json::Value::object();
  v["name"] = r.name;
  v["version"] = r.entry.version;
  v["digest"] = r.entry.digest;
  v["install_dir"] = r.entry.install_dir;
  v["registry"] = r.entry.registry;
  v["namespace"] = r.entry.namespace_;
  v["pinned"] = r.entry.pinned;
  v["status"] = r.error.ok() ? "installed" : "failed";
  if (!r.error.ok()) v["error"] = r.error.message();
  return v;
}

// Pulls and records the planned installation, all or nothing, and reports
// it (a failed pull too, when report_failed_pull says so); `record` gets
// the entry recorded.
base::Status install(const InstallOptions& opts, const InstallPlan& plan, bool report_failed_pull,
                     const ui::Printer& printer, const registry::Context& ctx, InstallRecord* record) {
  const auto start = std::chrono::steady_clock::now();
  // No spinner beside a report.
  PullReporter reporter(printer, opts.quiet || opts.format == "json", refOf(plan.target), plan.install_path);
  const skill::SkillLockEntry entry{.name = plan.skill_name,
                                    .version = plan.target.version,
                                    .registry = plan.params.registry,
                                    .namespace_ = plan.params.namespace_,
                                    .signed_by = plan.signed_by,
                                    .pinned = plan.pinned};
  record->entry = entry;
  record->entry.install_dir = plan.install_path;
  // The lock is written only once the new tree stands; a failure to write it
  // puts the previous installation back.
  project::JobReport outcome;
  project::InstallJob job =
      newInstallJob(plan.target, plan.params, plan.install_path, opts.open_remote, entry);
  job.replacing = plan.replacing;
  base::Status st = project::RunInstallJob(*plan.slot, job, reporter, ctx, nullptr, &outcome);
  if (!st.ok()) {
    // Only a failed pull is reported here too; the caller reports every error.
    const bool pull_failed =
        outcome.failed_step == project::JobStep::kPull && !base::InterruptScope::Interrupted();
    if (pull_failed && st.IsNotFound()) record->versions = existingVersions(plan, opts.open_remote, ctx);
    if (pull_failed && report_failed_pull) {
      printer.Error("Install failed: %s", st.message().c_str());
      if (!record->versions.empty()) printer.Detail("%s", record->versions.c_str());
    }
    return st;
  }
  record->entry.digest = reporter.Digest();
  printer.Success("Successfully installed %s@%s (%s)", plan.skill_name.c_str(), plan.target.version.c_str(),
                  ui::FormatDuration(std::chrono::steady_clock::now() - start).c_str());
  return base::Status::OK();
}

// One skill of the command line, planned and installed; the slot it held
// is let go before this returns. A refusal of the credentials is noted in
// `refused` (when given).
// Who the refused credentials were, for the one error that says so.
struct Refusal {
  RefusedCredentials credentials;
  std::string username;
  auth::SourceMap sources;
};

base::Status installOne(const InstallOptions& opts, const Requested& wanted, const trust::Policy& policy,
                        bool first, bool several, const ui::Printer& printer, const registry::Context& ctx,
                        Refusal* refusal, InstallRecord* record) {
  record->name = wanted.name;
  record->entry.version = wanted.version;  // until the version is known
  auto plan = planInstall(opts, wanted, policy, first, printer, ctx);
  base::Status st = plan.ok() ? install(opts, *plan, !several, printer, ctx, record) : plan.status();
  record->error = st;
  if (plan.ok()) plan->slot.reset();  // released (and its lock file gone) before the process ends
  if (refusal != nullptr && RefusedCredentials::Is(st)) {
    // Where the credentials came from, read again as the plan read them.
    auth::SourceMap sources;
    auto params =
        resolveRegistryParams(wanted, opts.login.username, opts.login.password, /*quiet=*/true, &sources);
    if (params.ok() && refusal->credentials.Note(st, params->registry)) {
      refusal->username = params->username;
      refusal->sources = std::move(sources);
    }
  }
  return st;
}

base::Status runInstall(cli::Command& cmd, const InstallOptions& opts, const std::vector<std::string>& args) {
  if (args.empty()) return base::Status::Invalid("requires at least 1 arg(s), only received 0");
  const bool several = args.size() > 1;
  // One version for several skills would be a guess at which one it is for.
  if (several && cmd.Flags().Changed("version")) {
    return cli::UsageError(
        "--version takes one skill name; give each of several skills its version in a reference "
        "(<registry>/<namespace>/<skill-name>:<version>)");
  }
  auto format = parseFormat(opts.format, {Format::kText, Format::kJson});
  if (!format.ok()) return format.status();
  const bool json = *format == Format::kJson;
  ui::Printer printer = json ? ui::Printer::ForReport(opts.quiet) : ui::NewPrinter(opts.quiet);
  // Every name is read before anything is asked: a reference that does not
  // parse stops the run before the first request.
  std::vector<Requested> wanted;
  for (const std::string& arg : args) {
    Requested w{opts.registry, opts.ns, arg, opts.version};
    if (arg.find_first_of("/@") != std::string::npos) VEX_RETURN_IF_ERROR(applyReference(arg, &w));
    wanted.push_back(std::move(w));
  }
  // A policy that cannot be read fails the run before anything is done, once.
  auto policy = loadProjectPolicy();
  if (!policy.ok()) return policy.status();

  registry::CurlWarmUp warm_up;  // loads libcurl while the settings and the lock file are read
  // From the claim on, an interrupt is a request to stop and clean up; it
  // then comes back as kind kInterrupted, and the process's entry says so and
  // ends by that signal.
  base::InterruptScope interrupts;
  const registry::Context ctx = interruptibleContext();
  // What became of each skill, when every one was handled (also when some
  // failed).
  base::json::Value report = base::json::Value::array();
  auto write_report = [&] {
    return json ? writeDocument(cmd.OutOrStdout(), Format::kJson, report) : base::Status::OK();
  };
  if (!several) {
    InstallRecord record;
    base::Status st = installOne(opts, wanted[0], *policy, /*first=*/true, /*several=*/false, printer, ctx,
                                 nullptr, &record);
    if (!st.ok() && base::InterruptScope::Interrupted()) return interruptedStatus();
    if (RefusedCredentials::Is(st)) return st;
    report.push_back(toJson(record));
    VEX_RETURN_IF_ERROR(write_report());
    return st;
  }
  // Each in turn, each all or nothing; a failure does not stop the others,
  // but refused credentials would be refused for each: said once, and the
  // rest is not begun.
  std::vector<std::string> installed;
  int failures = 0;
  Refusal refusal;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::string& name = wanted[i].name;
    InstallRecord record;
    base::Status st = installOne(opts, wanted[i], *policy, i == 0, several, printer, ctx, &refusal, &record);
    if (refusal.credentials.Seen()) {
      return refusal.credentials.Error(refusal.username, credentialOrigin(refusal.sources, opts.login));
    }
    if (base::InterruptScope::Interrupted()) {
      if (st.ok()) installed.push_back(name);
      if (installed.empty()) return interruptedStatus();
      return base::Status::Error(
          base::ErrorKind::kInterrupted,
          base::Sprintf("interrupted: %s was left as it was; installed before the interrupt: %s",
                        name.c_str(), base::Join(installed, ", ").c_str()));
    }
    report.push_back(toJson(record));
    if (st.ok()) {
      installed.push_back(name);
    } else {
      ++failures;
      printer.Error("Failed to install %s: %s", name.c_str(), st.message().c_str());
      if (!record.versions.empty()) printer.Detail("%s", record.versions.c_str());
    }
  }
  VEX_RETURN_IF_ERROR(write_report());
  if (failures > 0) return base::Status::Internal(base::Sprintf("failed to install %d skill(s)", failures));
  return base::Status::OK();
}

}  // namespace

std::unique_ptr<cli::Command> NewInstallCommand(const Services& services) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "install [flags] <skill-name> | <registry>/<namespace>/<skill-name>:<version>";
  cmd->short_desc = "Install a skill from OCI registry";
  cmd->long_desc = withCmdPrefix(kInstallLong);
  auto opts = std::make_shared<InstallOptions>();
  opts->open_remote = services.open_remote;
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>& args) {
    VEX_RETURN_IF_ERROR(readPasswordFromStdin(c, &opts->login));
    return runInstall(c, *opts, args);
  };
  cli::FlagSet& f = cmd->Flags();
  f.String(&opts->version, "version", "v", "latest", "Skill version to install");
  f.String(&opts->registry, "registry", "r", "", "Registry endpoint");
  f.String(&opts->ns, "namespace", "n", "", "Registry namespace");
  f.Bool(&opts->force, "force", "f", false, "Force overwrite if already installed");
  f.String(&opts->dir, "dir", "d", "./skills", "Installation directory");
  f.Bool(&opts->quiet, "quiet", "q", false, "Suppress all output except errors");
  f.String(&opts->format, "format", "", "text", "Output format (text|json)");
  f.SetChoices("format", {"text", "json"});
  addLoginFlags(f, &opts->login);
  return cmd;
}

}  // namespace vex::cmd
