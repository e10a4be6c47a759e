// The publish command: packs a skill directory and pushes it to a registry
// as <registry>/<namespace>/<skill-name>:<version>.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/resolver.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "cmd/report.h"
#include "cmd/signing.h"
#include "cmd/transfer_progress.h"
#include "oci/packer.h"
#include "oci/tar_layer.h"
#include "registry/curl_share.h"
#include "registry/errors.h"
#include "skill/artifact.h"
#include "skill/mapping.h"
#include "skill/validator.h"
#include "skill/version.h"
#include "ui/format.h"
#include "ui/printer.h"
#include "ui/progress.h"

namespace vex::cmd {

namespace {

// The publish command's flags.
struct PublishOptions {
  std::string dir;
  std::string registry;
  std::string ns;
  std::string name;
  std::string version;
  LoginFlags login;
  bool quiet = false;
  bool dry_run = false;
  bool skip_validation = false;
  bool force = false;          // replace a version that holds other content
  bool allow_secrets = false;  // publish files that hold secrets
  bool version_given = false;  // --version was on the command line
  std::string sign_key;        // the private key that signs what is pushed, or empty
  std::string format;
  oci::RemoteOpener open_remote;
};

// One paragraph a line, the shared ones by name.
// clang-format off
constexpr char kPublishLong[] =
    "Publish a skill directory to an OCI registry as an artifact.\n"
    "\n"
    VEX_AUTHENTICATION_HELP
    VEX_REFERENCE_FORMAT_HELP
    "Validation:\n"
    "  By default, publish validates the skill directory before uploading (SKILL.md, frontmatter, etc.).\n"
    "  Use --skip-validation to bypass pre-publish validation.\n"
    "  Files that hold secrets (.env, credentials.json, private keys, ...) are never published unless\n"
    "  --allow-secrets is given; leave them out with a .skillignore file (.gitignore patterns).\n"
    "\n"
    "Versions:\n"
    "  Without --version, the version in SKILL.md's frontmatter is published, else \"latest\".\n"
    "  A version that is already published is left as it is when the content is the same, and\n"
    "  refused when it differs, unless --force is given; \"latest\" always moves.\n"
    "  With SOURCE_DATE_EPOCH set, the same tree gives the same digest on every machine.\n"
    "\n"
    "Signing:\n"
    "  --sign <key> signs the pushed manifest with that private key, adding the signature to the\n"
    "  repository's signature tag (see '%[1]s sign'). The key is read before anything is pushed.\n"
    "\n"
    VEX_KEY_PASSWORD_HELP
    VEX_REGISTRY_ENDPOINT_HELP
    "Examples:\n"
    "  %[1]s publish --dir ./my-skill --registry <instance>-registry.eu-central-1.cr.velmora.cloud "
    "--namespace skills --name my-skill --version 1.0.0\n"
    "  %[1]s publish <instance>-registry.eu-central-1.cr.velmora.cloud/skills/my-skill:1.0.0 "
    "--dir ./my-skill -u user -p pass\n"
    "  # Publish without pre-validation\n"
    "  %[1]s publish --dir ./my-skill --registry <instance>-registry.eu-central-1.cr.velmora.cloud "
    "--namespace skills --name my-skill --skip-validation";
// clang-format on

// The artifact name a directory gives: its last path element, or, when that
// is "." or "..", the name of the directory it resolves to.
std::string dirName(const std::string& dir) {
  std::string name = base::BaseName(dir);
  if (name != "." && name != "..") return name;
  auto abs = base::AbsolutePath(dir);
  return abs.ok() ? base::BaseName(*abs) : name;
}

// One publish, resolved: the artifact's repository-safe name and version,
// the registry parameters, and the SOURCE_DATE_EPOCH.
struct PublishPlan {
  std::string name;
  std::string version;
  auth::ResolvedParams params;
  std::optional<int64_t> source_date_epoch;

  std::string Ref() const { return ui::FormatRef(params.registry, params.namespace_, name, version); }
};

// The refusal of secret files: what they are, and the two ways on.
base::Status secretsRefusal(const std::vector<std::string>& secrets) {
  return base::Status::Invalid(base::Sprintf(
      "refusing to publish secret file(s): %s. Leave them out with .skillignore, or use --allow-secrets to "
      "publish them anyway",
      base::Join(secrets, ", ").c_str()));
}

// The secret files of the skill, refused unless --allow-secrets says so.
base::Status checkSecrets(const PublishOptions& opts, const ui::Printer& printer) {
  std::error_code ec;
  if (!std::filesystem::is_directory(opts.dir, ec)) return base::Status::OK();  // the packer says what it is
  auto secrets = skill::NewValidator(opts.dir).DetectSecretFiles();
  if (!secrets.ok()) return secrets.status().Wrap("failed to check for secret files");
  if (secrets->empty()) return base::Status::OK();
  if (!opts.allow_secrets) return secretsRefusal(*secrets);
  printer.Warning("Publishing %zu secret file(s), as --allow-secrets asks: %s", secrets->size(),
                  base::Join(*secrets, ", ").c_str());
  return base::Status::OK();
}

std::string octalMode(int64_t mode) { return base::Sprintf("%04llo", static_cast<unsigned long long>(mode)); }

// Every entry the layer would hold, with its mode and size, the count and
// total of the files, and where they would go.
base::Status listPackedFiles(const ui::Printer& printer, const std::string& dir, const PublishPlan& plan) {
  oci::LayerCallbacks options;
  options.source_date_epoch = plan.source_date_epoch;
  auto entries = oci::ListSkillLayer(dir, options);
  if (!entries.ok()) return entries.status().Wrap("failed to list the files to pack");
  int64_t files = 0, total = 0;
  size_t width = 1;
  for (const oci::PackedEntry& e : *entries) width = std::max(width, std::to_string(e.size).size());
  printer.Step("📋", "Files that would be packed:");
  for (const oci::PackedEntry& e : *entries) {
    std::string shown = e.path;
    std::string size = std::to_string(e.size);
    if (e.type == '5') {
      shown += "/";
      size = "-";
    } else {
      ++files;
      total += e.size;
      if (e.type == '2') shown += " -> " + e.linkname;
    }
    printer.Info("  %s  %*s  %s", octalMode(e.mode).c_str(), static_cast<int>(width), size.c_str(),
                 shown.c_str());
  }
  printer.Info("%lld file(s), %s in all", static_cast<long long>(files), ui::FormatSize(total).c_str());
  printer.Info("Would publish to %s", plan.Ref().c_str());
  return base::Status::OK();
}

base::Status runPublishDryRun(const ui::Printer& printer, const PublishOptions& opts,
                              const PublishPlan& plan) {
  const std::string& dir = opts.dir;
  printer.Step("🔍", "Validating skill structure...");
  skill::Validator validator = skill::NewValidator(dir);
  auto result = validator.Validate();
  if (!result.ok()) {
    printer.Error("Validation failed: %s", result.status().message().c_str());
    return result.status();
  }
  if (result->SkillMDValid) {
    printer.Success("SKILL.md exists and is valid");
  } else if (!result->Errors.empty() && result->Errors.front() == skill::kSkillMDLinkError) {
    printer.Error("%s", result->Errors.front().c_str());
  } else {
    printer.Error("SKILL.md not found or empty");
  }
  printer.Success("All referenced files exist (%lld files, %s)", static_cast<long long>(result->FileCount),
                  ui::FormatSize(result->TotalSize).c_str());
  if (!result->SensitiveFiles.empty()) {
    printer.Warning("Detected %zu sensitive file(s):", result->SensitiveFiles.size());
    for (const std::string& path : result->SensitiveFiles) printer.Info("    - %s", path.c_str());
  } else {
    printer.Success("No sensitive files detected (.env, credentials, etc.)");
  }
  skill::ManifestPreview preview = validator.PreviewManifest(plan.name, plan.version);
  printer.Success("Manifest would be created with:");
  printer.Info("  - Media Type: %s", preview.MediaType.c_str());
  printer.Info("  - Layers: %d (%s compressed)", preview.LayerCount,
               ui::FormatSize(preview.TotalSize).c_str());
  for (const auto& [key, value] : preview.Annotations) printer.Info("  - %s: %s", key.c_str(), value.c_str());
  VEX_RETURN_IF_ERROR(listPackedFiles(printer, dir, plan));
  if (result->HasErrors) {
    printer.Error("Dry run failed. Fix errors above before publishing.");
    return base::Status::Invalid("validation failed");
  }
  // What the publish itself would refuse, the dry run refuses too.
  base::Status secrets = checkSecrets(opts, printer);
  if (!secrets.ok()) {
    printer.Error("Dry run failed: %s", secrets.message().c_str());
    return secrets;
  }
  printer.Step("✅", "Dry run succeeded. Run without --dry-run to publish.");
  return base::Status::OK();
}

base::Status validateBeforePublish(const ui::Printer& printer, const std::string& dir) {
  printer.Step("🔍", "Validating skill structure...");
  auto result = skill::NewValidator(dir).Validate();
  if (!result.ok()) return result.status().Wrap("validation failed");
  if (result->HasErrors) {
    for (const std::string& e : result->Errors) printer.Error("  %s", e.c_str());
    return base::Status::Invalid(base::Sprintf(
        "validation failed with %zu error(s). Use --skip-validation to bypass", result->Errors.size()));
  }
  for (const std::string& w : result->Warnings) printer.Warning("  %s", w.c_str());
  printer.Success("Validation passed");
  return base::Status::OK();
}

// Turns the packer's stages into console lines and its work into spinners:
// one while a large tree is packed, then the upload counter, which moves
// with the bytes as they stream. The bars are made on the command's thread
// ("packaging", "pushing") before the work they count starts; the transfer
// threads only add to the upload bar.
class PushReporter {
 public:
  PushReporter(const ui::Printer& printer, bool quiet, std::string dir, std::string ref)
      : printer_(printer), quiet_(quiet), dir_(std::move(dir)), ref_(std::move(ref)) {}

  void Attach(oci::Packer& packer) {
    packer.OnStage = [this](const std::string& stage) { onStage(stage); };
    packer.OnPacked = [this](int64_t n) {
      if (pack_bar_) pack_bar_->Add64(n);
    };
    packer.OnBytes = [this](const registry::Descriptor& desc, int64_t n) {
      if (bar_) bar_->Add64(counter_.Streamed(desc, n));
    };
    packer.OnProgress = [this](const registry::Descriptor& desc) {
      if (bar_) bar_->Add64(counter_.Stored(desc));
    };
    packer.OnWarning = [this](const std::string& text) {
      FinishBars();  // a warning line is never drawn over
      printer_.Warning("%s", text.c_str());
    };
  }

  // Stops and wipes the spinners; harmless to repeat.
  void FinishBars() {
    if (pack_bar_) pack_bar_->Finish();
    if (bar_) bar_->Finish();
  }

 private:
  void onStage(const std::string& stage) {
    if (stage == "validating") {
      printer_.Step("📦", "Packaging skill from %s", dir_.c_str());
    } else if (stage == "packaging") {
      pack_bar_ = ui::NewProgressBar(-1, "   Packing", quiet_, kShowPackingAfter);
    } else if (stage == "pushing") {
      if (pack_bar_) pack_bar_->Finish();
      printer_.Success("Created tarball");
      printer_.Step("📤", "Publishing to %s", ref_.c_str());
      bar_ = ui::NewProgressBar(-1, "   Uploading", quiet_);
    }
  }

  // Packing that takes less shows no spinner at all.
  static constexpr std::chrono::milliseconds kShowPackingAfter{250};

  const ui::Printer& printer_;
  const bool quiet_;
  const std::string dir_;
  const std::string ref_;
  std::unique_ptr<ui::ProgressBar> pack_bar_;
  std::unique_ptr<ui::ProgressBar> bar_;
  TransferCounter counter_;
};

// The frontmatter of the skill's SKILL.md, when it has one that reads.
std::optional<skill::SkillFrontmatter> frontmatterOf(const std::string& dir) {
  auto fm = skill::NewValidator(dir).ParseFrontmatter();
  if (!fm.ok() || !fm->has_value()) return std::nullopt;
  return std::move(*fm).value();
}

// The version to publish: the one asked for, else the frontmatter's when it
// is a version and a tag, else "latest".
std::string chooseVersion(const std::string& asked, const std::optional<skill::SkillFrontmatter>& fm,
                          const ui::Printer& printer) {
  const std::string written = fm ? fm->Version : std::string();
  if (!asked.empty()) {
    if (!written.empty() && written != asked) {
      printer.Warning("Version %s differs from version %s in SKILL.md; publishing %s",
                      base::Quote(asked).c_str(), base::Quote(written).c_str(), base::Quote(asked).c_str());
    }
    return asked;
  }
  if (skill::IsVersionText(written) && registry::IsValidTag(written)) {
    printer.Info("Using version %s from SKILL.md", base::Quote(written).c_str());
    return written;
  }
  if (!written.empty()) {
    printer.Warning(
        "Version %s in SKILL.md is not a version tag; publishing as \"latest\" (use --version to choose one)",
        base::Quote(written).c_str());
  }
  return std::string(oci::kMovingTag);
}

// The reproducible-builds convention's SOURCE_DATE_EPOCH: unset or empty,
// none; otherwise a whole number of seconds, or an error.
base::Result<std::optional<int64_t>> sourceDateEpoch() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr || *value == '\0') return std::optional<int64_t>();
  constexpr int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z, the last time RFC 3339 can write
  std::string_view text(value);
  int64_t seconds = 0;
  bool ok = text.size() <= 12;
  for (char c : text) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) seconds = seconds * 10 + (c - '0');
  }
  if (!ok || seconds > kLast) {
    return base::Status::Invalid("invalid SOURCE_DATE_EPOCH " + base::Quote(text) +
                                 ": expected a whole number of seconds since 1970-01-01T00:00:00Z, at most " +
                                 std::to_string(kLast));
  }
  return std::optional<int64_t>(seconds);
}

// The artifact name (the directory's when --name is not given, sanitized
// for the repository), the version, and the registry parameters.
base::Result<PublishPlan> planPublish(const PublishOptions& opts, Requested wanted,
                                      const ui::Printer& printer) {
  if (opts.dir.empty()) return base::Status::Invalid("required flag --dir not set");
  const std::optional<skill::SkillFrontmatter> fm = frontmatterOf(opts.dir);
  if (wanted.name.empty()) {
    wanted.name = dirName(opts.dir);
    printer.Info("Using directory name %s as artifact name", base::Quote(wanted.name).c_str());
    if (fm && !fm->Name.empty() && fm->Name != wanted.name) {
      printer.Warning(
          "SKILL.md names the skill %s, its directory is %s: publishing under the directory's name "
          "(the two should match)",
          base::Quote(fm->Name).c_str(), base::Quote(wanted.name).c_str());
    }
  }
  auto repo_name = skill::ResolveRepoName(wanted.name);
  if (!repo_name.ok()) {
    return repo_name.status().Wrap("invalid artifact name " + base::Quote(wanted.name));
  }
  if (*repo_name != wanted.name) {
    printer.Info("Artifact name %s sanitized to %s for remote repository", base::Quote(wanted.name).c_str(),
                 base::Quote(*repo_name).c_str());
  }
  PublishPlan plan;
  plan.name = *repo_name;
  plan.version = chooseVersion(wanted.version, fm, printer);
  auto epoch = sourceDateEpoch();
  if (!epoch.ok()) return epoch.status();
  plan.source_date_epoch = *epoch;
  auto params = resolveRegistryParams(wanted, opts.login.username, opts.login.password, opts.quiet);
  if (!params.ok()) return params.status();
  plan.params = *params;
  return plan;
}

// What to do about a refused push that registries in the wild are known for:
// repositories that must be created before the first push, and allow-lists
// of artifact types.
void printPushHint(const ui::Printer& printer, const base::Status& st, const std::string& repository) {
  if (st.Is(registry::ErrRepositoryUnknown())) {
    printer.Hint(
        "the repository %s may have to be created in the registry first (some registries do not "
        "create repositories on push)",
        base::Quote(repository).c_str());
  } else if (st.Is(registry::ErrManifestRefused())) {
    printer.Hint(
        "the registry may not accept the artifact type %s; it must be allowed in the registry's "
        "settings (some registries store only the artifact types they allow)",
        std::string(skill::kArtifactTypeSkill).c_str());
  }
}

// The refusal of a version that holds other content, naming what it holds.
base::Status versionTaken(const PublishPlan& plan, const std::string& previous) {
  return base::Status::Invalid(base::Sprintf(
      "%s is already published with other content (%s); publish another version, or use --force "
      "to replace it",
      plan.Ref().c_str(), previous.c_str()));
}

// Signs the pushed manifest with `key` (unless that key signed it already),
// saying so; a failure leaves the version published unsigned, and says how
// to sign it later.
base::Status signPushed(const PublishOptions& opts, const oci::PackerConfig& cfg, const std::string& pinned,
                        const std::string& digest, const trust::SigningKey& key, const ui::Printer& printer) {
  base::Status st = signManifest(opts.open_remote, oci::RemoteParamsOf(cfg), digest, key, printer, {});
  if (!st.ok()) {
    printer.Error("Signing failed: %s", st.message().c_str());
    printer.Hint("the version is published unsigned; sign it with '%s sign %s --key %s'", CmdPrefix().c_str(),
                 pinned.c_str(), opts.sign_key.c_str());
  }
  return st;
}

// What a publish did, as the JSON report gives it.
struct PublishResult {
  std::string name;
  std::string version;
  std::string reference;  // <registry>/<namespace>/<name>:<version>
  std::string digest;
  bool uploaded = false;  // false: the version already held the same content
  std::string replaced;   // the digest the version held before, when other content was replaced
  int64_t layer_size = 0;
  int64_t files = 0;
  int64_t file_bytes = 0;
  bool signed_now = false;  // signed by --sign in this run
};

base::json::Value toJson(const PublishResult& r) {
  base::json::Value v = base::json::Value::object();
  v["name"] = r.name;
  v["version"] = r.version;
  v["reference"] = r.reference;
  v["digest"] = r.digest;
  v["pinned"] = r.reference + "@" + r.digest;
  v["uploaded"] = r.uploaded;
  v["replaced"] = r.replaced.empty() ? base::json::Value(nullptr) : base::json::Value(r.replaced);
  v["layer_size"] = r.layer_size;
  v["files"] = r.files;
  v["files_size"] = r.file_bytes;
  v["signed"] = r.signed_now;
  return v;
}

// Validates (unless skipped), checks for secrets, packs and pushes the
// planned artifact, signs it with `key` when one is given, and reports it.
base::Result<PublishResult> publish(const PublishOptions& opts, const PublishPlan& plan,
                                    const ui::Printer& printer, bool report, const trust::SigningKey* key) {
  if (!opts.skip_validation) VEX_RETURN_IF_ERROR(validateBeforePublish(printer, opts.dir));
  VEX_RETURN_IF_ERROR(checkSecrets(opts, printer));

  oci::PackerConfig cfg;
  cfg.SourceDir = opts.dir;
  cfg.Registry = plan.params.registry;
  cfg.Namespace = plan.params.namespace_;
  cfg.Username = plan.params.username;
  cfg.Password = plan.params.password;
  cfg.Name = plan.name;
  cfg.Version = plan.version;
  cfg.CLIVersion = FullVersion();
  cfg.OpenRemote = opts.open_remote;
  cfg.Replace = opts.force;
  cfg.SourceDateEpoch = plan.source_date_epoch;
  oci::Packer packer = oci::NewPacker(cfg);

  const std::string ref = plan.Ref();
  const auto start = std::chrono::steady_clock::now();
  // No spinner beside a report.
  PushReporter reporter(printer, opts.quiet || report, opts.dir, ref);
  reporter.Attach(packer);

  auto digest = packer.Push(registry::Context{});
  // The spinner is wiped before anything else is printed, on failure too.
  reporter.FinishBars();
  if (!digest.ok()) {
    base::Status st = digest.status();
    if (st.Is(oci::ErrVersionPublished())) st = versionTaken(plan, packer.Outcome().previous);
    printer.Error("Publish failed: %s", st.message().c_str());
    printPushHint(printer, st, plan.params.namespace_ + "/" + plan.name);
    return st;
  }
  const std::string pinned = ref + "@" + *digest;
  const oci::PushOutcome& outcome = packer.Outcome();
  PublishResult result{.name = plan.name,
                       .version = plan.version,
                       .reference = ref,
                       .digest = *digest,
                       .uploaded = outcome.uploaded,
                       .layer_size = outcome.layer_size,
                       .files = outcome.files,
                       .file_bytes = outcome.file_bytes};
  auto sign = [&]() -> base::Result<PublishResult> {
    if (key == nullptr) return result;
    VEX_RETURN_IF_ERROR(signPushed(opts, cfg, pinned, *digest, *key, printer));
    result.signed_now = true;
    return result;
  };
  if (!outcome.uploaded) {
    printer.Success("Already published with the same content: %s", pinned.c_str());
    return sign();
  }
  if (!outcome.previous.empty() && outcome.previous != *digest) result.replaced = outcome.previous;
  if (!outcome.previous.empty() && plan.version != oci::kMovingTag) {
    printer.Warning("Replaced version %s, which held other content (%s)", plan.version.c_str(),
                    outcome.previous.c_str());
  }
  printer.Success("Successfully published (%s)",
                  ui::FormatDuration(std::chrono::steady_clock::now() - start).c_str());
  printer.Info("  Digest: %s", ui::FormatDigest(*digest).c_str());
  printer.Info("  Reference: %s", pinned.c_str());
  return sign();
}

base::Status runPublish(cli::Command& cmd, const PublishOptions& opts, const std::vector<std::string>& args) {
  auto format = parseFormat(opts.format, {Format::kText, Format::kJson});
  if (!format.ok()) return format.status();
  const bool report = *format == Format::kJson;
  if (report && opts.dry_run) return base::Status::Invalid("--format json cannot be used with --dry-run");
  ui::Printer printer = report ? ui::Printer::ForReport(opts.quiet) : ui::NewPrinter(opts.quiet);
  // The version stays empty unless --version or the reference gives one.
  Requested wanted{opts.registry, opts.ns, opts.name, opts.version_given ? opts.version : ""};
  if (!args.empty()) VEX_RETURN_IF_ERROR(applyReference(args[0], &wanted));

  auto plan = planPublish(opts, wanted, printer);
  if (!plan.ok()) return plan.status();
  if (opts.dry_run) return runPublishDryRun(printer, opts, *plan);
  registry::CurlWarmUp warm_up;  // loads libcurl while the tree is validated and packed
  // A key that cannot be read fails the run before anything is pushed.
  std::optional<trust::SigningKey> key;
  if (!opts.sign_key.empty()) {
    auto loaded = loadSigningKey(opts.sign_key);
    if (!loaded.ok()) return loaded.status();
    key.emplace(std::move(*loaded));
  }
  auto result = publish(opts, *plan, printer, report, key ? &*key : nullptr);
  if (!result.ok()) return result.status();
  if (!report) return base::Status::OK();
  return writeDocument(cmd.OutOrStdout(), *format, toJson(*result));
}

}  // namespace

std::unique_ptr<cli::Command> NewPublishCommand(const Services& services) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "publish [flags] | <registry>/<namespace>/<skill-name>:<version>";
  cmd->short_desc = "Package and publish skill to OCI registry";
  cmd->long_desc = withCmdPrefix(kPublishLong);
  cmd->args = cli::ArbitraryArgs();
  auto opts = std::make_shared<PublishOptions>();
  opts->open_remote = services.open_remote;
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>& args) {
    VEX_RETURN_IF_ERROR(readPasswordFromStdin(c, &opts->login));
    opts->version_given = c.Flags().Changed("version");
    return runPublish(c, *opts, args);
  };
  cli::FlagSet& f = cmd->Flags();
  f.String(&opts->dir, "dir", "d", "", "Source directory containing the skill");
  f.String(&opts->registry, "registry", "r", "", "Registry endpoint");
  f.String(&opts->ns, "namespace", "n", "", "Registry namespace");
  f.String(&opts->name, "name", "", "", "Artifact name");
  f.String(&opts->version, "version", "v", "latest", "Artifact version");
  addLoginFlags(f, &opts->login);
  f.Bool(&opts->quiet, "quiet", "q", false, "Suppress all output except errors");
  f.Bool(&opts->dry_run, "dry-run", "", false, "Validate without actually publishing");
  f.Bool(&opts->skip_validation, "skip-validation", "", false, "Skip pre-publish validation");
  f.Bool(&opts->force, "force", "f", false, "Replace a published version that holds other content");
  f.Bool(&opts->allow_secrets, "allow-secrets", "", false,
         "Publish files that hold secrets (.env, private keys, ...)");
  f.String(&opts->sign_key, "sign", "", "", "Sign the pushed version with this private key (PEM file)");
  f.String(&opts->format, "format", "", "text", "Output format (text|json)");
  f.SetChoices("format", {"text", "json"});
  return cmd;
}

}  // namespace vex::cmd
