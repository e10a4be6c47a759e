// The sign command: signs a version that is already published, by its tag
// or its manifest digest, adding the signature to those already there.
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "cmd/signing.h"
#include "registry/curl_share.h"
#include "skill/reference.h"
#include "ui/printer.h"

namespace vex::cmd {
namespace {

struct SignOptions {
  std::string key;
  std::string registry;
  std::string ns;
  std::string version;
  LoginFlags login;
  bool quiet = false;
  oci::RemoteOpener open_remote;
};

// clang-format off
constexpr char kSignLong[] =
    "Sign a published skill version with a private key.\n"
    "\n"
    "The version is named by its tag or by its manifest digest. The signature is added to the\n"
    "repository's signature tag (sha256-<hex>.sig), in the format other OCI signing tools read and\n"
    "write; signatures already there are kept. A project that trusts the key's public half in its\n"
    "vex-skill.json then installs that version.\n"
    "\n"
    "Keys:\n"
    "  --key takes a key made by '%[1]s key generate', an encrypted key of the widely used OCI\n"
    "  signing tool, or an unencrypted PKCS#8 PEM key (openssl genpkey).\n"
    "\n"
    VEX_KEY_PASSWORD_HELP
    VEX_AUTHENTICATION_HELP
    "Examples:\n"
    "  %[1]s sign <instance>-registry.eu-central-1.cr.velmora.cloud/skills/my-skill:1.0.0 --key release.key\n"
    "  %[1]s sign <instance>-registry.eu-central-1.cr.velmora.cloud/skills/my-skill@sha256:<hex> --key "
    "release.key\n"
    "  %[1]s sign my-skill --version 1.0.0 -r <instance>-registry.eu-central-1.cr.velmora.cloud -n skills "
    "--key release.key";
// clang-format on

// What is signed: the flags, overridden by what the argument names
// ("<registry>/<namespace>/<skill-name>[:<version>][@sha256:<hex>]", or a
// bare skill name).
base::Status applySignReference(const std::string& arg, Requested* wanted) {
  std::string unpinned = arg;
  if (size_t at = arg.find('@'); at != std::string::npos) {
    unpinned = arg.substr(0, at);
    wanted->digest = arg.substr(at + 1);
    if (!registry::ValidateDigest(wanted->digest).ok()) {
      return base::Status::Invalid("invalid digest " + base::Quote(wanted->digest) +
                                   ": expected sha256:<64 lower-case hex digits>");
    }
  }
  if (unpinned.find('/') == std::string::npos) {
    wanted->name = unpinned;
    return base::Status::OK();
  }
  auto ref = skill::parseSkillRef(unpinned);
  if (!ref.ok()) return ref.status();
  if (!ref->registry.empty()) wanted->registry = ref->registry;
  if (!ref->ns.empty()) wanted->ns = ref->ns;
  if (!ref->name.empty()) wanted->name = ref->name;
  if (!ref->version.empty()) wanted->version = ref->version;
  return base::Status::OK();
}

base::Status runSign(const SignOptions& opts, const std::vector<std::string>& args) {
  ui::Printer printer = ui::NewPrinter(opts.quiet);
  if (opts.key.empty()) return base::Status::Invalid("required flag --key not set");
  Requested wanted{opts.registry, opts.ns, "", opts.version};
  VEX_RETURN_IF_ERROR(applySignReference(args[0], &wanted));
  if (wanted.version.empty() && wanted.digest.empty()) {
    return base::Status::Invalid(
        "a version or a digest is required: <registry>/<namespace>/<skill-name>:<version> or "
        "<registry>/<namespace>/<skill-name>@sha256:<hex>");
  }
  auto repo = repoNameOf(wanted.name);
  if (!repo.ok()) return repo.status();
  auto params = resolveRegistryParams(wanted, opts.login.username, opts.login.password, opts.quiet);
  if (!params.ok()) return params.status();
  registry::CurlWarmUp warm_up;  // loads libcurl while the key is read
  auto key = loadSigningKey(opts.key);
  if (!key.ok()) return key.status();

  const oci::RemoteParams remote{params->registry, params->namespace_, *repo,
                                 params->username, params->password,   FullVersion()};
  const registry::Context ctx;
  auto target = oci::OpenRemote(opts.open_remote, remote);
  if (!target.ok()) return target.status();
  // The version is signed as it is now: by the digest its tag names.
  const std::string reference = wanted.digest.empty() ? wanted.version : wanted.digest;
  auto manifest = (*target)->FetchManifest(
      ctx.WithScope(registry::RepositoryScope(remote.ns + "/" + remote.name, /*push=*/false)), reference);
  if (!manifest.ok()) return manifest.status().Wrap("failed to resolve " + reference);
  const std::string repository = remote.registry + "/" + remote.ns + "/" + remote.name;
  if (wanted.digest.empty()) {
    printer.Info("%s:%s is %s", repository.c_str(), reference.c_str(), manifest->descriptor.digest.c_str());
  }
  return signManifest(opts.open_remote, remote, manifest->descriptor.digest, *key, printer, ctx);
}

}  // namespace

std::unique_ptr<cli::Command> NewSignCommand(const Services& services) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "sign [flags] <registry>/<namespace>/<skill-name>:<version> | ...@sha256:<hex>";
  cmd->short_desc = "Sign a published skill version";
  cmd->long_desc = withCmdPrefix(kSignLong);
  cmd->args = cli::ExactArgs(1);
  auto opts = std::make_shared<SignOptions>();
  opts->open_remote = services.open_remote;
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>& args) {
    VEX_RETURN_IF_ERROR(readPasswordFromStdin(c, &opts->login));
    return runSign(*opts, args);
  };
  cli::FlagSet& f = cmd->Flags();
  f.String(&opts->key, "key", "k", "", "Private key that signs (PEM file)");
  f.String(&opts->registry, "registry", "r", "", "Registry endpoint");
  f.String(&opts->ns, "namespace", "n", "", "Registry namespace");
  f.String(&opts->version, "version", "v", "", "Skill version (tag) to sign");
  addLoginFlags(f, &opts->login);
  f.Bool(&opts->quiet, "quiet", "q", false, "Suppress all output except errors");
  return cmd;
}

}  // namespace vex::cmd
