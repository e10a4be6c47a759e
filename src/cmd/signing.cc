#include "cmd/signing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "trust/keys.h"
#include "trust/signer.h"

namespace vex::cmd {

namespace {

// One password typed at the terminal after the prompt.
base::Result<std::string> askTerminal(int tty, std::string_view prompt) {
  auto line = readSecretLine(tty, "the terminal", prompt);
  (void)base::WriteAll(tty, "\n");  // the Enter key was not echoed
  return line;
}

}  // namespace

base::Result<std::string> readKeyPassword(bool confirm) {
  // As every variable of the tool, an empty one counts as unset.
  if (const char* env = std::getenv(kKeyPasswordEnv); env != nullptr && *env != '\0') return std::string(env);
  base::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid()) {
    return base::Status::Invalid(
        base::Sprintf("no password for the private key: set %s or run in a terminal", kKeyPasswordEnv));
  }
  auto first = askTerminal(tty.get(), "Enter password for private key: ");
  if (!first.ok() || !confirm) return first;
  auto again = askTerminal(tty.get(), "Enter password for private key again: ");
  if (!again.ok()) return again;
  trust::Secret second(std::move(*again));
  if (second.view() != *first) {
    trust::Wipe(&*first);
    return base::Status::Invalid("the passwords do not match");
  }
  return first;
}

base::Result<trust::SigningKey> loadSigningKey(const std::string& path) {
  return trust::LoadSigningKey(path, [] { return readKeyPassword(/*confirm=*/false); });
}

base::Result<trust::Policy> loadProjectPolicy() { return trust::Policy::Load("."); }

base::Result<std::optional<SignatureCheck>> checkSignature(const trust::Policy& policy,
                                                           const oci::RemoteOpener& open,
                                                           const oci::RemoteParams& remote,
                                                           const std::string& reference,
                                                           const registry::Context& ctx) {
  auto keys = policy.Required(remote.registry, remote.ns);
  if (!keys) return std::optional<SignatureCheck>();
  auto target = oci::OpenRemote(open, remote);
  if (!target.ok()) return target.status();
  const std::string repository = remote.ns + "/" + remote.name;
  std::string digest = reference;
  if (!registry::ValidateDigest(reference).ok()) {
    auto tagged =
        (*target)->FetchManifest(ctx.WithScope(registry::RepositoryScope(repository, false)), reference);
    if (!tagged.ok()) return tagged.status().Wrap("failed to resolve tag " + reference);
    digest = tagged->descriptor.digest;
  }
  auto verified = trust::Verify(**target, ctx, trust::Subject{remote.registry, repository, digest}, *keys);
  if (!verified.ok()) return verified.status();
  return std::optional<SignatureCheck>(SignatureCheck{digest, *verified});
}

base::Result<std::string> requireSignature(const trust::Policy& policy, PullTarget* target,
                                           const std::string& username, const std::string& password,
                                           const oci::RemoteOpener& open, const registry::Context& ctx,
                                           const ui::Printer& printer) {
  const oci::RemoteParams remote{target->registry, target->ns, target->repo,
                                 username,         password,   FullVersion()};
  auto check =
      checkSignature(policy, open, remote, target->digest.empty() ? target->version : target->digest, ctx);
  if (!check.ok()) return check.status();
  if (!*check) return std::string();
  target->digest = (*check)->digest;
  printer.Success("Signed by trusted key %s (%s)", (*check)->signer.key_name.c_str(),
                  (*check)->signer.fingerprint.c_str());
  return (*check)->signer.fingerprint;
}

base::Status signManifest(const oci::RemoteOpener& open, const oci::RemoteParams& remote,
                          const std::string& digest, const trust::SigningKey& key, const ui::Printer& printer,
                          const registry::Context& ctx) {
  printer.Step("🔏", "Signing %s", digest.c_str());
  auto target = oci::OpenRemote(open, remote);
  if (!target.ok()) return target.status();
  const trust::Subject subject{remote.registry, remote.ns + "/" + remote.name, digest};
  // A second signature by the same key adds nothing (a publish run again,
  // say): it is not written.
  auto signed_before = trust::Verify(**target, ctx, subject, {{"", key.Public()}});
  if (signed_before.ok()) {
    printer.Success("Already signed with key %s", key.Public().Fingerprint().c_str());
    return base::Status::OK();
  }
  const base::Status& why = signed_before.status();
  if (!why.Is(trust::ErrUnsigned()) && !why.Is(trust::ErrUntrusted()) && !why.Is(trust::ErrOtherArtifact())) {
    return why;
  }
  auto count = trust::Sign(**target, ctx, subject, key);
  if (!count.ok()) return count.status();
  printer.Success("Signed with key %s (%zu signature(s))", key.Public().Fingerprint().c_str(), *count);
  return base::Status::OK();
}

}  // namespace vex::cmd
