#include "cmd/install_common.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "auth/registry_value.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "project/sweep.h"
#include "registry/copy.h"
#include "registry/curl_share.h"
#include "registry/errors.h"
#include "skill/artifact.h"
#include "skill/mapping.h"
#include "skill/reference.h"
#include "skill/version.h"
#include "ui/display.h"
#include "ui/format.h"

namespace vex::cmd {

base::Result<std::vector<std::string>> listSkillTags(const registry::Context& ctx,
                                                     const oci::RemoteOpener& open,
                                                     const std::string& registry, const std::string& ns,
                                                     const std::string& name, const std::string& username,
                                                     const std::string& password) {
  auto repo = oci::OpenRemote(open, oci::RemoteParams{registry, ns, name, username, password, FullVersion()});
  if (!repo.ok()) return repo.status();
  auto tags = (*repo)->Tags(ctx);
  if (!tags.ok()) return tags.status().Wrap("failed to list tags");
  // Signatures and other attachments are tags too, but never versions.
  std::erase_if(*tags, [](const std::string& tag) { return skill::IsAttachmentTag(tag); });
  return tags;
}

base::Status applyReference(const std::string& reference, Requested* wanted) {
  auto ref = skill::parseSkillRef(reference);
  if (!ref.ok()) return ref.status();
  if (!ref->registry.empty()) wanted->registry = ref->registry;
  if (!ref->ns.empty()) wanted->ns = ref->ns;
  if (!ref->name.empty()) wanted->name = ref->name;
  if (!ref->version.empty()) wanted->version = ref->version;
  wanted->digest = ref->digest;
  return base::Status::OK();
}

base::Result<auth::ResolvedParams> resolveRegistryParams(const Requested& wanted, const std::string& username,
                                                         const std::string& password, bool quiet,
                                                         auth::SourceMap* sources_out) {
  auto resolver = auth::NewParamResolver();
  if (!resolver.ok()) return resolver.status().Wrap("failed to initialize parameter resolver");
  auto [params, sources] = resolver->ResolveAll(wanted.registry, wanted.ns, username, password);
  if (sources_out != nullptr) *sources_out = sources;
  VEX_RETURN_IF_ERROR(normalizeRegistry(&params));
  VEX_RETURN_IF_ERROR(requireParams(params));
  VEX_RETURN_IF_ERROR(bindCredentials(auth::CredentialScope::Of(*resolver, params, sources), &params));
  if (!quiet) auth::PrintAllHints(params, sources);
  return params;
}

base::Status explainWithheld(const base::Status& st, const auth::CredentialScope& scope,
                             const std::string& registry, std::string_view naming) {
  if (st.kind() != base::ErrorKind::kAuth) return st;
  const std::string withheld = scope.Withheld(registry, naming);
  if (withheld.empty()) return st;
  return base::Status::Error(base::ErrorKind::kAuth,
                             base::Sprintf("registry %s asks for credentials; none were sent: %s",
                                           base::Quote(registry).c_str(), withheld.c_str()));
}

base::Status bindCredentials(const auth::CredentialScope& scope, auth::ResolvedParams* params) {
  std::string withheld = scope.Withheld(params->registry, kNamingRegistry);
  if (!withheld.empty()) return base::Status::Invalid(withheld);
  const auth::Credentials creds = scope.For(params->registry);
  params->username = creds.username;
  params->password = creds.password;
  return base::Status::OK();
}

base::Status normalizeRegistry(auth::ResolvedParams* params) {
  if (params->registry.empty()) return base::Status::OK();
  auto registry = auth::NormalizeRegistry(params->registry);
  if (!registry.ok()) return registry.status();
  params->registry = *registry;
  return base::Status::OK();
}

base::Status interruptedStatus() {
  return base::Status::Error(base::ErrorKind::kInterrupted, "interrupted: nothing was changed");
}

base::Status checkPinnedTag(const PullTarget& t, const auth::ResolvedParams& creds,
                            const oci::RemoteOpener& open, const registry::Context& ctx) {
  auto remote = oci::OpenRemote(
      open, oci::RemoteParams{t.registry, t.ns, t.repo, creds.username, creds.password, FullVersion()});
  if (!remote.ok()) return remote.status();
  auto scoped = ctx.WithScope(registry::RepositoryScope(t.ns + "/" + t.repo, /*push=*/false));
  auto tagged = (*remote)->FetchManifest(scoped, t.version);
  if (!tagged.ok()) return tagged.status().Wrap("failed to resolve tag " + t.version);
  if (tagged->descriptor.digest == t.digest) return base::Status::OK();
  const std::string repository = t.registry + "/" + t.ns + "/" + t.repo;
  return base::Status::Invalid(base::Sprintf("tag %s of %s points to %s, not to the pinned %s",
                                             t.version.c_str(), repository.c_str(),
                                             tagged->descriptor.digest.c_str(), t.digest.c_str()));
}

std::string descriptionOf(std::string_view manifest) {
  const auto annotations = registry::ManifestAnnotations(manifest);
  auto it = annotations.find(std::string(skill::kAnnotationSkillDescription));
  return it == annotations.end() ? "" : it->second;
}

base::Result<std::string> repoNameOf(const std::string& skill_name) {
  // A name that is not UTF-8 would be sanitised into another one, and
  // recorded as a third: refused before anything is said about it.
  if (!base::IsValidUTF8(skill_name)) return skill::CheckInstallName(skill_name);
  auto repo = skill::ResolveRepoName(skill_name);
  if (!repo.ok()) {
    return repo.status().Wrap(base::Sprintf("invalid skill name %s", base::Quote(skill_name).c_str()));
  }
  return repo;
}

project::InstallJob newInstallJob(const PullTarget& target, const auth::ResolvedParams& creds,
                                  const std::string& install_path, const oci::RemoteOpener& open,
                                  const skill::SkillLockEntry& entry) {
  project::InstallJob job;
  job.pull = oci::UnpackerConfig{
      .Registry = target.registry,
      .Namespace = target.ns,
      .Name = target.repo,
      .Version = target.digest.empty() ? target.version : target.digest,
      .Username = creds.username,
      .Password = creds.password,
      .OutputDir = install_path,
      .CLIVersion = FullVersion(),
      .OpenRemote = open,
  };
  job.entry = entry;
  job.entry.install_dir = install_path;
  return job;
}

std::string refOf(const PullTarget& target) {
  return ui::FormatRef(target.registry, target.ns, target.repo, target.version);
}

void PullReporter::Attach(oci::Unpacker& unpacker) {
  unpacker.OnStage = [this](const std::string& stage) { onStage(stage); };
  unpacker.OnProgress = [this](const registry::Descriptor& desc) { onProgress(desc); };
  unpacker.OnBytes = [this](const registry::Descriptor& desc, int64_t n) {
    if (bar_) bar_->Add64(counter_.Streamed(desc, n));
  };
  unpacker.OnExtracted = [this](int64_t n) {
    if (extract_bar_) extract_bar_->Add64(n);
  };
}

void PullReporter::onStage(const std::string& stage) {
  if (stage == "pulling") {
    printer_.Step("📥", "Pulling %s", ref_.c_str());
    bar_ = ui::NewProgressBar(-1, "   Downloading", quiet_);
  } else if (stage == "extracting") {
    Finish();
    printer_.Step("📂", "Extracting to %s", install_path_.c_str());
    extract_bar_ = ui::NewProgressBar(-1, "   Extracting", quiet_, kShowExtractingAfter);
  }
}

void PullReporter::onProgress(const registry::Descriptor& desc) {
  if (bar_) bar_->Add64(counter_.Stored(desc));
  if (desc.digest.empty()) return;
  std::lock_guard<std::mutex> lock(digest_mu_);
  digest_ = desc.digest;
}

void PullReporter::Finish() {
  if (bar_) bar_->Finish();
  if (extract_bar_) extract_bar_->Finish();
}

std::string PullReporter::Digest() const {
  std::lock_guard<std::mutex> lock(digest_mu_);
  return digest_;
}

void addLoginFlags(cli::FlagSet& flags, LoginFlags* login) {
  flags.String(&login->username, "username", "u", "", "Registry username");
  flags.String(&login->password, "password", "p", "", "Registry password");
  flags.MarkSecret("password");
  flags.Bool(&login->password_stdin, "password-stdin", "", false, "Take the password from standard input");
}

void addLookupFlags(cli::FlagSet& flags, LookupFlags* lookup) {
  flags.String(&lookup->registry, "registry", "r", "", "Registry endpoint");
  flags.String(&lookup->ns, "namespace", "n", "", "Registry namespace");
  flags.String(&lookup->format, "format", "", "text", "Output format (text|json|yaml)");
  flags.SetChoices("format", {"text", "json", "yaml"});
  addLoginFlags(flags, &lookup->login);
}

base::Status runLookup(const cli::Command& cmd, LookupFlags* lookup,
                       const std::function<base::Status(const registry::Context&)>& run) {
  VEX_RETURN_IF_ERROR(readPasswordFromStdin(cmd, &lookup->login));
  registry::CurlWarmUp warm_up;
  base::InterruptScope interrupts;
  base::Status st = run(interruptibleContext());
  if (!st.ok() && base::InterruptScope::Interrupted()) return interruptedStatus();
  return st;
}

namespace {

// The longest password line read; more is not a password.
constexpr size_t kMaxPasswordLine = 64 * 1024;

// Turns the terminal's echo off for as long as it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::isatty(fd) && ::tcgetattr(fd, &saved_) == 0) {
      struct termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

}  // namespace

base::Result<std::string> readSecretLine(int fd, std::string_view source, std::string_view prompt) {
  // Echo goes off before the prompt is shown: turning it off later would
  // drop what was typed in between.
  EchoOff quiet(fd);
  if (!prompt.empty()) VEX_RETURN_IF_ERROR(base::WriteAll(fd, prompt));
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus("read", source, errno);
    if (n == 0 || c == '\n') break;
    if (line.size() == kMaxPasswordLine)
      return base::Status::Invalid("password on " + std::string(source) + " is too long");
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Status readPasswordFromStdin(const cli::Command& cmd, LoginFlags* login) {
  if (!login->password_stdin) return base::Status::OK();
  if (cmd.Flags().Changed("password")) {
    return cli::UsageError("--password and --password-stdin cannot be used together");
  }
  auto line = readSecretLine(STDIN_FILENO, "standard input");
  if (!line.ok()) return line.status();
  // Asked for explicitly, an empty password is a mistake (an unset variable
  // piped in), not a reason to fall back to the environment or the file.
  if (line->empty())
    return base::Status::Invalid("--password-stdin read an empty password from standard input");
  login->password = std::move(*line);
  return base::Status::OK();
}

std::string withCmdPrefix(std::string_view text) {
  constexpr std::string_view kSlot = "%[1]s";
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(kSlot, pos)) != std::string_view::npos; pos = hit + kSlot.size()) {
    out.append(text.substr(pos, hit - pos));
    out += CmdPrefix();
  }
  out.append(text.substr(pos));
  return out;
}

void reportLeftAlone(const std::vector<project::LeftAlone>& left_alone) {
  for (const project::LeftAlone& left : left_alone) {
    // The path is a name found in the project, the reason may quote one.
    const std::string line = "   \u26a0\ufe0f  " + ui::DisplayText(left.path) +
                             " was left as it is: " + ui::DisplayText(left.reason) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

base::Result<project::InstallSlot> claimInstallation(const std::string& install_path,
                                                     const ui::Printer& printer,
                                                     const registry::Context& ctx) {
  auto slot = project::InstallSlot::Claim(install_path, ctx, [&] {
    printer.Info("Waiting for another run to finish with %s...", install_path.c_str());
  });
  if (slot.ok()) reportLeftAlone(slot->left_alone());
  return slot;
}

base::Result<skill::SkillLock> loadSweptLock(const std::string& base) {
  auto lock = skill::LoadLock(skill::kLockFileName);
  if (!lock.ok()) return lock;
  const project::Swept swept = project::SweepProject(base, lock->skills);
  reportLeftAlone(swept.left_alone);
  if (!swept.finished) return lock;
  return skill::LoadLock(skill::kLockFileName);
}

registry::Context interruptibleContext() {
  registry::Context ctx;
  ctx.cancelled = base::InterruptScope::Flag();
  return ctx;
}

CredentialOrigin credentialOrigin(const auth::SourceMap& sources, const LoginFlags& login) {
  auto origin = [&](const char* key, const std::string& flag) -> std::string {
    auto it = sources.find(key);
    if (it == sources.end()) return "";
    const std::string& source = it->second;
    constexpr std::string_view kEnv = "environment variable ";
    if (source.starts_with(kEnv)) return source.substr(kEnv.size());
    constexpr std::string_view kConfig = "config instance ";
    if (source.starts_with(kConfig))
      return "the configuration file (instance " + source.substr(kConfig.size()) + ")";
    return flag;
  };
  return CredentialOrigin{
      .username = origin("username", "--username"),
      .password = origin("password", login.password_stdin ? "--password-stdin" : "--password")};
}

bool RefusedCredentials::Is(const base::Status& st) {
  return !st.ok() && st.Is(registry::ErrCredentialsRefused());
}

bool RefusedCredentials::Note(const base::Status& st, const std::string& registry) {
  if (!Is(st)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (!seen_.load()) {
    first_ = st;
    registry_ = registry;
    seen_.store(true);
  }
  return true;
}

base::Status RefusedCredentials::Error(const std::string& username, const CredentialOrigin& origin) const {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string given =
      origin.username == origin.password ? origin.username : origin.username + " and " + origin.password;
  // The answer itself, without what each step of the run wrapped around it:
  // the level just above the mark at the root of the chain.
  const base::Status* answer = &first_;
  while (answer->cause() != nullptr && answer->cause()->cause() != nullptr) answer = answer->cause();
  return base::Status::Error(base::ErrorKind::kAuth,
                             base::Sprintf("registry %s refused the credentials of user %s, given by %s: %s",
                                           base::Quote(registry_).c_str(), base::Quote(username).c_str(),
                                           given.c_str(), answer->phrase().c_str()));
}

base::Status requireParams(const auth::ResolvedParams& p) {
  if (p.registry.empty()) {
    return base::Status::Invalid(
        "registry is required. Please set it via --registry flag or VEX_SKILL_REGISTRY environment variable");
  }
  if (p.namespace_.empty()) {
    return base::Status::Invalid(
        "namespace is required. Please set it via --namespace flag or VEX_SKILL_NAMESPACE environment "
        "variable");
  }
  return requireCredentials(p);
}

base::Status requireCredentials(const auth::ResolvedParams& p) {
  if (p.username.empty()) {
    return base::Status::Invalid(
        "username is required. Please set it via --username flag or REGISTRY_USERNAME environment variable");
  }
  if (p.password.empty()) {
    return base::Status::Invalid(
        "password is required. Please set it via --password flag or REGISTRY_PASSWORD environment variable");
  }
  return base::Status::OK();
}

}  // namespace vex::cmd
