// Key files: PEM blocks, the public key a policy trusts, and the private
// key that signs, in the forms other signing tools write too.
//
// A private key file holds one of:
//   "PRIVATE KEY"                     PKCS#8, unencrypted (openssl genpkey)
//   "EC PRIVATE KEY"                  SEC1, unencrypted (openssl ecparam -genkey)
//   "ENCRYPTED SIGSTORE PRIVATE KEY"  the encrypted form of the widely used OCI
//   "ENCRYPTED COSIGN PRIVATE KEY"    signing tool (its newer and older label):
//       base64 of {"kdf":{"name":"scrypt","params":{"N":..,"r":..,"p":..},
//       "salt":".."},"cipher":{"name":"nacl/secretbox","nonce":".."},
//       "ciphertext":".."}, whose plaintext is the PKCS#8 DER of the key and
//       whose secretbox key is scrypt(password, salt, N, r, p), 32 bytes.
// Key generation writes the encrypted form under the newer label, so that
// those tools read the keys this one makes.
//
// Functions here hold no state; a password is asked for only when the file
// is encrypted, and is never part of a message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "trust/crypto.h"

namespace vex::trust {

inline constexpr std::string_view kEncryptedKeyLabel = "ENCRYPTED SIGSTORE PRIVATE KEY";
inline constexpr std::string_view kOlderEncryptedKeyLabel = "ENCRYPTED COSIGN PRIVATE KEY";
// A key file larger than this is refused unread.
inline constexpr int64_t kMaxKeyFileBytes = 64 * 1024;
// The scrypt cost of the keys this tool writes (the other tool's choice).
inline constexpr uint64_t kKeyScryptN = 65536;
inline constexpr uint64_t kKeyScryptR = 8;
inline constexpr uint64_t kKeyScryptP = 1;

struct PemBlock {
  std::string label;  // the word(s) after "-----BEGIN "
  std::string der;    // the decoded body
};

// The first PEM block of text. Errors: "no PEM block found", "PEM block
// \"<label>\" has no end line", "PEM block \"<label>\" is not valid
// base64" (header lines, as older encrypted PEM forms have, count as that).
base::Result<PemBlock> DecodePem(std::string_view text);
// "-----BEGIN <label>-----", the body in lines of 64, "-----END <label>-----\n".
std::string EncodePem(std::string_view label, std::string_view der);

// A "PUBLIC KEY" PEM (SubjectPublicKeyInfo) of an ECDSA P-256 key.
base::Result<PublicKey> ReadPublicKey(std::string_view pem);
// The PEM of a public key, as the .pub file holds it.
std::string PublicKeyPem(const PublicKey& key);

// Asked for the password of an encrypted key, at most once per read.
using PasswordSource = std::function<base::Result<std::string>()>;

// The signing key a private key file's text holds (see the forms above). A
// wrong password reads "failed to decrypt private key: wrong password, or
// the key file is damaged".
base::Result<SigningKey> ReadSigningKey(std::string_view pem, const PasswordSource& password);
// ReadSigningKey of the regular file at path (at most kMaxKeyFileBytes).
base::Result<SigningKey> LoadSigningKey(const std::string& path, const PasswordSource& password);

// The encrypted PEM of a key under a password (scrypt at the cost above,
// a fresh salt and nonce).
base::Result<std::string> EncryptSigningKey(const SigningKey& key, std::string_view password);

// Writes <prefix>.key (the encrypted private key, mode 0600) and
// <prefix>.pub (the public key, 0644). Neither file may exist yet: "<path>
// already exists; not overwritten". A failure leaves neither.
struct KeyPairPaths {
  std::string private_key;
  std::string public_key;
};
KeyPairPaths KeyPairPathsOf(const std::string& prefix);
// Fails as WriteKeyPair would when either file of the pair exists already.
base::Status CheckKeyPairFree(const std::string& prefix);
base::Status WriteKeyPair(const std::string& prefix, const SigningKey& key, std::string_view password);

}  // namespace vex::trust
