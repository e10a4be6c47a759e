// The cryptography of signatures and keys, behind one small interface:
// ECDSA P-256 keys and signatures over SHA-256, the scrypt key derivation,
// NaCl's secretbox (XSalsa20-Poly1305) and random bytes. Only crypto.cc
// includes OpenSSL and libsodium; nothing else in the program names them.
//
// PublicKey and SigningKey are immutable values; copies share the key, and
// every method may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::trust {

// Bytes that hold a secret (a password, a private key's DER, a derived key):
// wiped when they go. Move-only.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

// Overwrites the bytes of text with zeros (where the optimiser cannot drop it).
void Wipe(std::string* text);

struct KeyHandle;  // the library's key, shared by copies

// A public key that verifies signatures: ECDSA on the P-256 curve.
class PublicKey {
 public:
  // From the DER of a SubjectPublicKeyInfo. Another kind of key is refused:
  // "unsupported public key: only ECDSA P-256 keys are supported".
  static base::Result<PublicKey> FromDer(std::string_view spki_der);

  // Whether der_signature (an ASN.1 DER ECDSA signature) is this key's
  // signature of the SHA-256 of message. Malformed input is false.
  bool Verify(std::string_view message, std::string_view der_signature) const;
  // The DER of its SubjectPublicKeyInfo.
  const std::string& Der() const { return der_; }
  // "sha256:" and the lower-case hex SHA-256 of Der(): what
  // `openssl pkey -pubin -outform DER | sha256sum` prints.
  std::string Fingerprint() const;

 private:
  PublicKey(std::shared_ptr<KeyHandle> key, std::string der) : key_(std::move(key)), der_(std::move(der)) {}
  std::shared_ptr<KeyHandle> key_;
  std::string der_;
};

// A private key that signs: ECDSA on the P-256 curve.
class SigningKey {
 public:
  // A new key from the system's random source.
  static base::Result<SigningKey> Generate();
  // From the DER of a PKCS#8 PrivateKeyInfo or of a SEC1 ECPrivateKey.
  // Another kind of key is refused: "unsupported private key: only ECDSA
  // P-256 keys can sign".
  static base::Result<SigningKey> FromDer(std::string_view der);

  // The ASN.1 DER ECDSA signature of the SHA-256 of message.
  base::Result<std::string> Sign(std::string_view message) const;
  const PublicKey& Public() const { return public_; }
  // The PKCS#8 PrivateKeyInfo DER of the key.
  base::Result<Secret> Pkcs8Der() const;

 private:
  SigningKey(std::shared_ptr<KeyHandle> key, PublicKey pub) : key_(std::move(key)), public_(std::move(pub)) {}
  std::shared_ptr<KeyHandle> key_;
  PublicKey public_;
};

// Bounds on the scrypt parameters a key file may ask for: a file anyone
// wrote must not make the program take gigabytes or hours.
inline constexpr uint64_t kMaxScryptN = uint64_t{1} << 20;
inline constexpr int64_t kMaxScryptMemory = int64_t{256} << 20;  // 128 * N * r bytes
inline constexpr uint64_t kMaxScryptParallel = 16;

// scrypt (RFC 7914) of password and salt, `length` bytes. N must be a power
// of two above 1; N, r and p within the bounds above.
base::Result<Secret> Scrypt(std::string_view password, std::string_view salt, uint64_t n, uint64_t r,
                            uint64_t p, size_t length);

inline constexpr size_t kSecretboxKeyBytes = 32;
inline constexpr size_t kSecretboxNonceBytes = 24;

// NaCl's secretbox: XSalsa20-Poly1305 of plaintext under a 32-byte key and
// a 24-byte nonce, the 16-byte tag first.
base::Result<std::string> SecretboxSeal(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext);
// Opens what SecretboxSeal made; a wrong key or a changed byte is
// "message forgery" (nothing of the plaintext is returned).
base::Result<Secret> SecretboxOpen(std::string_view key, std::string_view nonce, std::string_view box);

// n bytes from the system's random source, for salts and nonces.
base::Result<std::string> RandomBytes(size_t n);

}  // namespace vex::trust
