// What the commands share about signatures: the password of a signing key
// (from the environment or the terminal, never from standard input, which
// stays the registry password's under --password-stdin), the project's
// trust policy (vex-skill.json in the working directory), the signature
// check a policy asks of one pull, and signing a pushed manifest.
//
// Functions here run on the command's thread.
#pragma once

#include <optional>
#include <string>

#include "base/status.h"
#include "oci/remote.h"
#include "registry/types.h"
#include "trust/crypto.h"
#include "trust/policy.h"
#include "trust/verifier.h"
#include "ui/printer.h"

namespace vex::cmd {

// The environment variable that holds a signing key's password, for CI.
inline constexpr char kKeyPasswordEnv[] = "VEX_SKILL_KEY_PASSWORD";

// The paragraph of the help texts of the commands that read a key.
#define VEX_KEY_PASSWORD_HELP                                                                    \
  "Key password:\n"                                                                              \
  "  An encrypted private key's password is taken from the VEX_SKILL_KEY_PASSWORD environment\n" \
  "  variable when it is set and not empty, else asked for at the terminal. Standard input is\n" \
  "  never read for it (it stays the registry password's under --password-stdin).\n"             \
  "\n"

// The key password: $VEX_SKILL_KEY_PASSWORD when set (and not empty), else typed at the
// terminal (/dev/tty) without echo, twice when `confirm`. Errors: "no
// password for the private key: set VEX_SKILL_KEY_PASSWORD or run in a
// terminal", "the passwords do not match".
base::Result<std::string> readKeyPassword(bool confirm);

// The signing key in the file at path; the password is asked for only when
// the file is encrypted.
base::Result<trust::SigningKey> loadSigningKey(const std::string& path);

// The trust policy of the project in the working directory.
base::Result<trust::Policy> loadProjectPolicy();

// A signature check that passed: the manifest digest it covers (what is to
// be pulled) and the key it verified with.
struct SignatureCheck {
  std::string digest;
  trust::Verified signer;
};

// When the policy asks for a signature for the registry and namespace of
// `remote`: resolves `reference` (a tag, or a digest as it is) to its
// manifest digest and checks that digest's signatures. nullopt when the
// policy asks for none: then nothing is sent. A refusal keeps its mark
// (trust::ErrUnsigned and the others).
base::Result<std::optional<SignatureCheck>> checkSignature(const trust::Policy& policy,
                                                           const oci::RemoteOpener& open,
                                                           const oci::RemoteParams& remote,
                                                           const std::string& reference,
                                                           const registry::Context& ctx);

struct PullTarget;  // install_common.h

// The check checkSignature makes, for a pull about to install: the target's
// tag (or pinned digest) is resolved and checked, and the pull then takes
// exactly the digest that was checked, so that a tag moved in between
// changes nothing. Returns the signer's fingerprint for the lock entry, ""
// when the policy asks for no signature; says "Signed by trusted key <name>
// (<fingerprint>)" when it passed.
base::Result<std::string> requireSignature(const trust::Policy& policy, PullTarget* target,
                                           const std::string& username, const std::string& password,
                                           const oci::RemoteOpener& open, const registry::Context& ctx,
                                           const ui::Printer& printer);

// Signs the manifest `digest` in the repository `remote` names with key,
// adding its signature to those already there, and says so:
// "🔏 Signing <digest>", "✓ Signed with key <fingerprint> (<n> signature(s))";
// when that key's signature is there already, nothing is written ("✓ Already
// signed with key <fingerprint>").
base::Status signManifest(const oci::RemoteOpener& open, const oci::RemoteParams& remote,
                          const std::string& digest, const trust::SigningKey& key, const ui::Printer& printer,
                          const registry::Context& ctx);

}  // namespace vex::cmd
