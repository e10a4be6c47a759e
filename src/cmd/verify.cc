// The verify command: compares each installed skill with what skill-lock.json
// records (the layer of the locked manifest, streamed), writing nothing.
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "cmd/lock_jobs.h"
#include "cmd/signing.h"
#include "project/installed.h"
#include "project/restore_job.h"
#include "registry/curl_share.h"
#include "skill/lock.h"
#include "ui/display.h"
#include "ui/printer.h"

namespace vex::cmd {
namespace {

struct VerifyOptions {
  LockedFlags locked;
  std::string format;
  bool quiet = false;
  oci::RemoteOpener open_remote;
};

// clang-format off
constexpr char kVerifyLong[] =
    "Check that every installed skill (or the named ones) is exactly what skill-lock.json records:\n"
    "the layer of the recorded manifest digest is compared with the installed directory, file by\n"
    "file, without writing anything. Reports files whose content differs, files missing or added,\n"
    "execute bits changed and symbolic links, and whether the recorded tag now points to another\n"
    "digest (published again since it was installed). Exits with status 1 when anything differs.\n"
    "A skill recorded from a registry other than the one the credentials are for fails without a\n"
    "request to it. Skill directories beside the installed ones that the lock file does not record\n"
    "are named on a line of their own, and do not fail the check.\n"
    "\n"
    VEX_LOCKED_AUTHENTICATION_HELP
    "Examples:\n"
    "  # In CI: fail when an installed skill was edited\n"
    "  %[1]s verify -r <instance>-registry.eu-central-1.cr.velmora.cloud -u user --password-stdin\n"
    "\n"
    "  # One skill, as JSON\n"
    "  %[1]s verify my-skill --format json";
// clang-format on

struct VerifyResult {
  base::Status error;
  project::TreeDiff diff;
  std::string tag_digest;  // where the recorded tag points now, when that is another digest
  std::string signed_by;   // the trusted key whose signature was checked, when the policy asks for one
};

// Where the entry's tag points now; empty when it still points at the
// recorded digest or cannot be asked.
std::string movedTag(const skill::SkillLockEntry& entry, const oci::UnpackerConfig& pull,
                     const registry::Context& ctx) {
  if (entry.version.empty()) return "";
  auto remote = oci::OpenRemote(pull.OpenRemote, oci::RemoteParamsOf(pull));
  if (!remote.ok()) return "";
  auto scoped = ctx.WithScope(registry::RepositoryScope(pull.Namespace + "/" + pull.Name, /*push=*/false));
  auto now = (*remote)->FetchManifest(scoped, entry.version);
  if (!now.ok() || now->descriptor.digest == entry.digest) return "";
  return now->descriptor.digest;
}

VerifyResult verifyOne(const skill::SkillLockEntry& entry, const base::Result<oci::UnpackerConfig>& pull,
                       const trust::Policy& policy, const registry::Context& ctx) {
  VerifyResult result;
  if (!pull.ok()) return {pull.status()};
  auto signature = checkSignature(policy, pull->OpenRemote, oci::RemoteParamsOf(*pull), entry.digest, ctx);
  if (!signature.ok()) return {signature.status()};
  if (*signature) result.signed_by = (*signature)->signer.fingerprint;
  auto diff = project::VerifyInstallation(entry.install_dir, *pull, ctx);
  if (!diff.ok()) return {diff.status()};
  result.diff = std::move(*diff);
  result.tag_digest = movedTag(entry, *pull, ctx);
  return result;
}

bool matches(const VerifyResult& r) { return r.error.ok() && r.diff.Empty(); }

void reportText(const ui::Printer& printer, const skill::SkillLockEntry& entry, const VerifyResult& r) {
  if (!r.error.ok()) {
    printer.Error("%s: %s", entry.name.c_str(), r.error.message().c_str());
    return;
  }
  if (r.diff.Empty()) {
    printer.Success("%s: matches", entry.name.c_str());
  } else {
    // The paths go with the line that names the skill, on its stream.
    printer.Error("%s: differs from skill-lock.json", entry.name.c_str());
    auto paths = [&](const char* kind, const std::vector<std::string>& list) {
      for (const std::string& p : list) printer.Detail("%s: %s", kind, ui::DisplayText(p).c_str());
    };
    paths("modified", r.diff.modified);
    paths("missing", r.diff.missing);
    paths("added", r.diff.added);
    paths("execute bit changed", r.diff.mode);
    paths("symbolic link", r.diff.links);
  }
  if (!r.tag_digest.empty()) {
    printer.Warning("%s: tag %s now points to %s, not to the recorded %s", entry.name.c_str(),
                    ui::DisplayText(entry.version).c_str(), r.tag_digest.c_str(), entry.digest.c_str());
  }
}

base::json::Value toJson(const skill::SkillLockEntry& entry, const VerifyResult& r) {
  base::json::Value v = base::json::Value::object();
  v["name"] = entry.name;
  v["version"] = entry.version;
  v["install_dir"] = entry.install_dir;
  v["digest"] = entry.digest;
  v["status"] = !r.error.ok() ? "failed" : r.diff.Empty() ? "matches" : "differs";
  v["modified"] = r.diff.modified;
  v["missing"] = r.diff.missing;
  v["added"] = r.diff.added;
  v["mode"] = r.diff.mode;
  v["links"] = r.diff.links;
  if (!r.tag_digest.empty()) v["tag_digest"] = r.tag_digest;
  if (!r.signed_by.empty()) v["signed_by"] = r.signed_by;
  if (!r.error.ok()) v["error"] = r.error.message();
  return v;
}

base::Status verify(cli::Command& cmd, const VerifyOptions& opts, const std::vector<std::string>& names,
                    const ui::Printer& printer, const registry::Context& ctx) {
  if (opts.format != "text" && opts.format != "json") {
    return cli::UsageError("invalid format: " + opts.format + ". Supported formats: text, json");
  }
  auto lock = loadSweptLock("");
  if (!lock.ok()) return lock.status().Wrap("failed to load lock file");
  auto entries = chooseLocked(*lock, names);
  if (!entries.ok()) return entries.status();
  const bool json = opts.format == "json";
  // Nothing installed: nothing to compare, and no registry to ask.
  if (entries->empty()) {
    if (json) cmd.OutOrStdout() << "[]\n";
    printer.Info("No skills installed");
    return base::Status::OK();
  }
  auth::SourceMap sources;
  auto creds = resolveCredentialRegistry(opts.locked, &sources);
  if (!creds.ok()) return creds.status();
  auto policy = loadProjectPolicy();
  if (!policy.ok()) return policy.status();

  RefusedCredentials refused;
  auto pulls = lockedPulls(*entries, *creds, opts.open_remote);
  prefetchManifests(
      &pulls, [](const oci::UnpackerConfig&) { return true; }, ctx, &refused);
  std::vector<VerifyResult> results(entries->size());
  std::vector<char> skipped(entries->size(), 0);  // not begun: the credentials had been refused
  base::json::Value report = base::json::Value::array();
  int differ = 0;
  runInOrder(
      entries->size(), opts.locked.jobs,
      [&](size_t i) {
        if (refused.Seen()) {
          skipped[i] = true;
          return;
        }
        results[i] = verifyOne((*entries)[i], pulls[i], *policy, ctx);
        refused.Note(results[i].error, creds->registry);
      },
      [&](size_t i) {
        if (base::InterruptScope::Interrupted()) return;  // no verdict on a skill half compared
        // Not begun, or refused: said once, below.
        if (skipped[i] || RefusedCredentials::Is(results[i].error)) return;
        if (!matches(results[i])) ++differ;
        if (json) {
          report.push_back(toJson((*entries)[i], results[i]));
        } else {
          reportText(printer, (*entries)[i], results[i]);
        }
      });
  if (base::InterruptScope::Interrupted())
    return base::Status::Error(base::ErrorKind::kCancelled, "interrupted");
  if (refused.Seen()) return refused.Error(creds->username, credentialOrigin(sources, opts.locked.login));
  if (json) {
    cmd.OutOrStdout() << base::json::Write(report) << "\n";
  } else {
    // Skills kept by hand beside the installed ones are normal: named, never
    // a difference.
    if (names.empty()) {
      const std::vector<std::string> unrecorded = project::UnrecordedSkillDirs(lock->skills);
      if (!unrecorded.empty()) {
        std::vector<std::string> shown;
        for (const std::string& dir : unrecorded) shown.push_back(ui::DisplayText(dir));
        printer.Info("Skill directories not in skill-lock.json: %s", base::Join(shown, ", ").c_str());
      }
    }
    printer.Info("%zu skill(s) checked, %d match, %d differ or failed.", entries->size(),
                 static_cast<int>(entries->size()) - differ, differ);
  }
  if (differ > 0) {
    return base::Status::Internal(
        base::Sprintf("%d skill(s) differ from skill-lock.json or could not be verified", differ));
  }
  return base::Status::OK();
}

}  // namespace

std::unique_ptr<cli::Command> NewVerifyCommand(const Services& services) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "verify [skill-name...]";
  cmd->short_desc = "Check installed skills against skill-lock.json";
  cmd->long_desc = withCmdPrefix(kVerifyLong);
  cmd->usage_on_command_line_errors = true;
  auto opts = std::make_shared<VerifyOptions>();
  opts->open_remote = services.open_remote;
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>& args) {
    VEX_RETURN_IF_ERROR(readPasswordFromStdin(c, &opts->locked.login));
    ui::Printer printer = ui::NewPrinter(opts->quiet || opts->format == "json");
    registry::CurlWarmUp warm_up;
    // An interrupt stops the downloads, whose files then go; the process's
    // entry says that nothing was changed and ends by the signal.
    base::InterruptScope interrupts;
    base::Status st = verify(c, *opts, args, printer, interruptibleContext());
    if (!st.ok() && base::InterruptScope::Interrupted()) return interruptedStatus();
    return st;
  };
  cli::FlagSet& f = cmd->Flags();
  f.String(&opts->format, "format", "", "text", "Output format (text|json)");
  f.SetChoices("format", {"text", "json"});
  f.Bool(&opts->quiet, "quiet", "q", false, "Suppress all output except errors");
  addLockedFlags(f, &opts->locked);
  return cmd;
}

}  // namespace vex::cmd
