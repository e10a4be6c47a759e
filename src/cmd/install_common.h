// Pieces the install and update commands share: the tag listing of a skill
// repository, the console side of one pull (stage lines, download spinner,
// the manifest digest), and the guards around an installation directory.
//
// Functions here run on the command's thread. PullReporter's progress
// handler may also run on the copy's transfer threads (see below).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credentials.h"
#include "auth/resolver.h"
#include "base/status.h"
#include "cli/command.h"
#include "cmd/transfer_progress.h"
#include "oci/unpacker.h"
#include "project/install_job.h"
#include "registry/types.h"
#include "skill/lock.h"
#include "ui/printer.h"
#include "ui/progress.h"

namespace vex::cmd {

// Every version tag of <registry>/<ns>/<name>, all pages, in the order
// received; attachment tags (signatures: skill::IsAttachmentTag) left out.
// A repository that cannot be opened gives NewAuthenticatedRepo's error
// unchanged; a failed listing reads "failed to list tags: ...".
base::Result<std::vector<std::string>> listSkillTags(const registry::Context& ctx,
                                                     const oci::RemoteOpener& open,
                                                     const std::string& registry, const std::string& ns,
                                                     const std::string& name, const std::string& username,
                                                     const std::string& password);

// The names the install and update commands know the listing by.
inline constexpr auto listRemoteTags = &listSkillTags;
inline constexpr auto listTagsForUpdate = &listSkillTags;

// What a registry command was asked for: its flags, overridden by the
// parts a "<registry>/<namespace>/<skill-name>[:<version>]" reference names.
struct Requested {
  std::string registry;
  std::string ns;
  std::string name;
  std::string version;
  std::string digest;  // a pinned manifest ("...:<version>@sha256:<hex>"), or empty
};
base::Status applyReference(const std::string& reference, Requested* wanted);

// The registry parameters: the requested registry and namespace and the
// login flags first, then the environment and the configuration file. Each
// is required (requireParams), and the credentials must be for that
// registry (bindCredentials); the hint lines are printed unless quiet.
// `sources`, when given, gets where each value came from.
base::Result<auth::ResolvedParams> resolveRegistryParams(const Requested& wanted, const std::string& username,
                                                         const std::string& password, bool quiet,
                                                         auth::SourceMap* sources = nullptr);

// How the commands with a --registry flag name the registry the
// credentials are for, and how update (which has none) does.
inline constexpr char kNamingRegistry[] =
    "--registry, VEX_SKILL_REGISTRY or the configuration file's current instance";
inline constexpr char kNamingRegistryWithoutFlag[] =
    "VEX_SKILL_REGISTRY or the configuration file's current instance";

// The credentials of `params` as `scope` lets them go to params->registry,
// the configured registry; an instance's credentials meant for another
// registry fail the command before anything is sent:
// "the credentials of config instance \"w\" are sent only to its registry ...".
base::Status bindCredentials(const auth::CredentialScope& scope, auth::ResolvedParams* params);
// An authentication failure of `registry`, which got no credentials
// although some were given, told as such: "registry \"<host>\" asks for
// credentials; none were sent: <why, and what to do>"; any other `st` as
// it is.
base::Status explainWithheld(const base::Status& st, const auth::CredentialScope& scope,
                             const std::string& registry, std::string_view naming);

// The resolved registry as a bare "host[:port]" (auth::NormalizeRegistry):
// an "https://" in front and slashes behind are taken off; plain HTTP or a
// path after the host is refused. An empty registry stays empty.
base::Status normalizeRegistry(auth::ResolvedParams* params);

// An interrupted install or update that left everything as it was, as an
// error of kind kInterrupted: "interrupted: nothing was changed".
base::Status interruptedStatus();

// What one pull fetches, and from where.
struct PullTarget {
  std::string registry;
  std::string ns;
  std::string repo;  // the repository-safe form of the skill name
  std::string version;
  std::string digest;  // pulled by this manifest digest instead of the version tag when set
};

// A pinned target's tag must still point at the pin: a tag published again
// since the pin was taken is refused ("tag <version> of <repository> points
// to <digest>, not to the pinned <digest>"), not silently followed either
// way. Asks the registry for the tag's manifest.
base::Status checkPinnedTag(const PullTarget& target, const auth::ResolvedParams& creds,
                            const oci::RemoteOpener& open, const registry::Context& ctx);

// The description a skill's manifest carries in its annotations; "" when
// it has none.
std::string descriptionOf(std::string_view manifest);

// The repository of a skill: ResolveRepoName's answer, its error worded
// "invalid skill name \"<name>\": ...".
base::Result<std::string> repoNameOf(const std::string& skill_name);

// Console side of one pull. Stage lines: "📥 Pulling <ref>" with a download
// spinner started at "pulling" whose counter moves with the bytes as they
// stream, "📂 Extracting to <path>" at "extracting" with a spinner while a
// large layer is extracted. The digest of the last stored item (the
// manifest, which the copy reports last) is kept under a mutex because the
// progress handlers run on the copy's transfer threads, possibly two at
// once. The bars are made on the command's thread before the work they
// count starts.
class PullReporter : public project::PullWatcher {
 public:
  PullReporter(const ui::Printer& printer, bool quiet, std::string ref, std::string install_path)
      : printer_(printer), quiet_(quiet), ref_(std::move(ref)), install_path_(std::move(install_path)) {}

  // Sets the unpacker's OnStage and OnProgress; this must outlive its Pull.
  void Attach(oci::Unpacker& unpacker) override;
  // Stops and wipes the spinners that were started; harmless to repeat.
  void Finish() override;
  std::string Digest() const override;

 private:
  void onStage(const std::string& stage);
  void onProgress(const registry::Descriptor& desc);

  // Extraction that takes less shows no spinner at all.
  static constexpr std::chrono::milliseconds kShowExtractingAfter{250};

  const ui::Printer& printer_;
  const bool quiet_;
  const std::string ref_;
  const std::string install_path_;
  std::unique_ptr<ui::ProgressBar> bar_;
  std::unique_ptr<ui::ProgressBar> extract_bar_;
  TransferCounter counter_;
  mutable std::mutex digest_mu_;
  std::string digest_;  // guarded by digest_mu_
};

// Paragraphs that the long descriptions of the registry commands share, as
// literals so that each description stays one constant.
#define VEX_AUTHENTICATION_HELP                                                                         \
  "Authentication:\n"                                                                                   \
  "  Fixed credentials mode only. Set REGISTRY_USERNAME and REGISTRY_PASSWORD environment variables,\n" \
  "  or use --username and --password flags.\n"                                                         \
  "\n"
#define VEX_REFERENCE_FORMAT_HELP                                                                    \
  "Reference format support:\n"                                                                      \
  "  You can use <registry>/<namespace>/<skill-name>:<version> as a positional argument.\n"          \
  "  Constraints: namespace and skill-name cannot contain '/', version cannot contain '/' or ':'.\n" \
  "\n"
#define VEX_REGISTRY_ENDPOINT_HELP                                                  \
  "Registry endpoint:\n"                                                            \
  "  Replace <instance> in the examples below with your VEX Enterprise Edition\n"   \
  "  instance name (e.g. \"myinstance-registry.eu-central-1.cr.velmora.cloud\").\n" \
  "\n"

// The registry login flags of a command.
struct LoginFlags {
  std::string username;
  std::string password;
  bool password_stdin = false;
};
// Adds --username/-u, the secret --password/-p and --password-stdin.
void addLoginFlags(cli::FlagSet& flags, LoginFlags* login);
// With --password-stdin, takes the password from the first line of standard
// input (its line break dropped; not echoed when that is a terminal), so it
// never appears among the process's arguments. Given together with
// --password: "--password and --password-stdin cannot be used together".
base::Status readPasswordFromStdin(const cli::Command& cmd, LoginFlags* login);
// One line read from fd with the terminal's echo off when fd is one, its
// line break dropped; at most 64 KiB ("password on <source> is too long").
// A prompt, when given, is written to fd once the echo is off.
base::Result<std::string> readSecretLine(int fd, std::string_view source, std::string_view prompt = {});

// The flags of the commands that only look at a registry (show, search):
// the registry and namespace, the login, and the report's --format.
struct LookupFlags {
  std::string registry;
  std::string ns;
  std::string format;
  LoginFlags login;
};
void addLookupFlags(cli::FlagSet& flags, LookupFlags* lookup);

// Runs such a command: the password from standard input when asked for,
// libcurl loaded meanwhile, and an interrupt (which stops the requests and
// removes what they downloaded) read as "interrupted: nothing was changed".
base::Status runLookup(const cli::Command& cmd, LookupFlags* lookup,
                       const std::function<base::Status(const registry::Context&)>& run);

// A long description with every "%[1]s" replaced by the command prefix.
std::string withCmdPrefix(std::string_view text);

// The registry commands' check that every registry parameter has a value,
// naming the flag and the environment variable that set a missing one.
base::Status requireParams(const auth::ResolvedParams& p);
// The same for the username and password alone (update takes the registry
// and namespace from the lock file).
base::Status requireCredentials(const auth::ResolvedParams& p);

// The job that pulls `target` into install_path with the credentials of
// `creds`, reaching the registry through `open`, and records `entry` (its
// install_dir is install_path).
project::InstallJob newInstallJob(const PullTarget& target, const auth::ResolvedParams& creds,
                                  const std::string& install_path, const oci::RemoteOpener& open,
                                  const skill::SkillLockEntry& entry);
// "<registry>/<ns>/<repo>:<version>", as the pull line shows it.
std::string refOf(const PullTarget& target);

// Claims the installation at install_path for this run (see
// project::InstallSlot), saying so when another run holds it for more than
// a second, and reporting the staging directories its sweep left alone.
base::Result<project::InstallSlot> claimInstallation(const std::string& install_path,
                                                     const ui::Printer& printer,
                                                     const registry::Context& ctx);

// The lock file of the working directory, read once what killed runs left
// in `base` and in the installations the file names has been finished or
// undone, so that it agrees with the trees. Errors are LoadLock's.
// Staging directories that are not this project's to finish are left as
// they are, each reported once on standard error (also when quiet):
// "   ⚠️  <path> was left as it is: <reason>".
base::Result<skill::SkillLock> loadSweptLock(const std::string& base);
// Writes those lines.
void reportLeftAlone(const std::vector<project::LeftAlone>& left_alone);

// A context cancelled by SIGINT, SIGTERM or SIGHUP while an InterruptScope
// is active.
registry::Context interruptibleContext();

// Where the user name and the password of a run came from, as the user
// would set them: "--username", "REGISTRY_PASSWORD", "--password-stdin",
// "the configuration file (instance \"work\")".
struct CredentialOrigin {
  std::string username;
  std::string password;
};
CredentialOrigin credentialOrigin(const auth::SourceMap& sources, const LoginFlags& login);

// The first time a registry refused the user's credentials in a run (a 401
// or 403 to a request that carried them, registry::ErrCredentialsRefused):
// the run does nothing more that needs them, and ends with one error that
// says so, instead of one per skill. Note and Seen may be called from any
// thread.
class RefusedCredentials {
 public:
  // True when `st` is such a refusal; the first one is kept, with the
  // registry that answered.
  bool Note(const base::Status& st, const std::string& registry);
  bool Seen() const { return seen_.load(); }
  // Whether `st` is such a refusal (one that is said by Error, not alone).
  static bool Is(const base::Status& st);
  // "registry <registry> refused the credentials of user <user>, given by
  // <origin>: <the first refusal>".
  base::Status Error(const std::string& username, const CredentialOrigin& origin) const;

 private:
  std::atomic<bool> seen_{false};
  mutable std::mutex mu_;
  base::Status first_;    // guarded by mu_
  std::string registry_;  // guarded by mu_
};

}  // namespace vex::cmd
