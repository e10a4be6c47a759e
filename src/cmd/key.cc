// The key command: `key generate <prefix>` makes the key pair that signs
// skills (publish --sign, sign) and whose public half a project trusts.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "cmd/signing.h"
#include "trust/crypto.h"
#include "trust/keys.h"
#include "ui/printer.h"

namespace vex::cmd {
namespace {

struct KeyGenerateOptions {
  bool quiet = false;
};

// clang-format off
constexpr char kKeyGenerateLong[] =
    "Generate an ECDSA P-256 key pair for signing skills.\n"
    "\n"
    "Writes <prefix>.key, the private key encrypted with a password (scrypt and NaCl secretbox, the\n"
    "encrypted key format of the widely used OCI signing tool, which reads it too), with mode 0600,\n"
    "and <prefix>.pub, the public key as PEM, which a project lists in vex-skill.json to trust it.\n"
    "Existing files are never overwritten.\n"
    "\n"
    "Password:\n"
    "  Taken from the VEX_SKILL_KEY_PASSWORD environment variable when it is set and not empty,\n"
    "  else asked for twice at the terminal. It cannot be empty.\n"
    "\n"
    "Examples:\n"
    "  %[1]s key generate release\n"
    "  %[1]s publish --dir ./my-skill --sign release.key";
// clang-format on

base::Status runKeyGenerate(const KeyGenerateOptions& opts, const std::string& prefix) {
  ui::Printer printer = ui::NewPrinter(opts.quiet);
  if (prefix.empty()) return base::Status::Invalid("the key prefix cannot be empty");
  const trust::KeyPairPaths paths = trust::KeyPairPathsOf(prefix);
  // Nothing is asked for a pair that could not be written.
  base::Status free = trust::CheckKeyPairFree(prefix);
  if (!free.ok()) return free.Wrap("failed to write the key pair");
  auto password = readKeyPassword(/*confirm=*/true);
  if (!password.ok()) return password.status();
  trust::Secret secret(std::move(*password));
  if (secret.size() == 0) return base::Status::Invalid("the private key's password cannot be empty");
  auto key = trust::SigningKey::Generate();
  if (!key.ok()) return key.status();
  base::Status st = trust::WriteKeyPair(prefix, *key, secret.view());
  if (!st.ok()) return st.Wrap("failed to write the key pair");
  printer.Success("Private key written to %s", paths.private_key.c_str());
  printer.Success("Public key written to %s", paths.public_key.c_str());
  printer.Info("  Fingerprint: %s", key->Public().Fingerprint().c_str());
  return base::Status::OK();
}

}  // namespace

std::unique_ptr<cli::Command> NewKeyCommand() {
  auto key = std::make_unique<cli::Command>();
  key->use = "key";
  key->short_desc = "Manage the keys that sign skills";
  // Alone it shows its help; any other word is an unknown subcommand.
  key->args = cli::NoArgs();
  key->run = [](cli::Command& c, const std::vector<std::string>&) {
    c.OutOrStdout() << c.HelpString();
    return base::Status::OK();
  };

  auto generate = std::make_unique<cli::Command>();
  generate->use = "generate <prefix>";
  generate->short_desc = "Generate a key pair for signing skills";
  generate->long_desc = withCmdPrefix(kKeyGenerateLong);
  generate->args = cli::ExactArgs(1);
  auto opts = std::make_shared<KeyGenerateOptions>();
  generate->run = [opts](cli::Command&, const std::vector<std::string>& args) {
    return runKeyGenerate(*opts, args[0]);
  };
  generate->Flags().Bool(&opts->quiet, "quiet", "q", false, "Suppress all output except errors");
  key->AddCommand(std::move(generate));
  return key;
}

}  // namespace vex::cmd
