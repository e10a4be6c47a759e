// The validator's sensitive-name matcher: which entries of a skill look
// like secrets.
//
// Stateless functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::skill::internal {

// Whether an entry with this name and relative path looks like a secret.
bool IsSensitiveEntry(std::string_view name, std::string_view rel);
// What a file's name says about whether it holds a secret that a publish
// must not ship.
enum class SecretCheck {
  kNone,             // not a secret: an ordinary name, a template, a public key, code or text
  kSecret,           // a secret by its name (.env, credentials.json, id_rsa, .npmrc, ...)
  kUnlessPublicPEM,  // *.pem, *.key: a secret unless it holds only certificates or public keys
};
SecretCheck ClassifySecret(std::string_view name, std::string_view rel);

// Whether the file at path is PEM text (it holds a "-----BEGIN " line) with
// no private key in it, judged from at most its first kMaxPEMScanBytes (a
// longer file is not judged public). The file is opened without following a
// link and must be a regular file.
inline constexpr size_t kMaxPEMScanBytes = 1024 * 1024;
base::Result<bool> HoldsOnlyPublicPEM(const std::string& path);

// Glob where '*' matches any run of characters (a leading dot included) and
// every other character matches itself.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace vex::skill::internal
