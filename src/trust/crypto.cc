#include "trust/crypto.h"

#include <sodium.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "base/sha256.h"

namespace vex::trust {

struct KeyHandle {
  explicit KeyHandle(EVP_PKEY* k) : pkey(k) {}
  ~KeyHandle() { EVP_PKEY_free(pkey); }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  EVP_PKEY* pkey;
};

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Whether the key is an EC key on P-256 (OpenSSL's name: prime256v1).
bool isP256(EVP_PKEY* pkey) {
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return false;
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    return false;
  }
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

// The SubjectPublicKeyInfo DER of a key, or empty.
std::string spkiOf(EVP_PKEY* pkey) {
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(pkey, &out);
  if (len <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { Wipe(&other.bytes_); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe(&bytes_);
    bytes_ = std::move(other.bytes_);
    Wipe(&other.bytes_);
  }
  return *this;
}

Secret::~Secret() { Wipe(&bytes_); }

void Wipe(std::string* text) {
  if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  text->clear();
}

base::Result<PublicKey> PublicKey::FromDer(std::string_view spki_der) {
  const unsigned char* p = bytesOf(spki_der);
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size()));
  if (pkey == nullptr) return base::Status::Invalid("invalid public key: not a DER SubjectPublicKeyInfo");
  auto handle = std::make_shared<KeyHandle>(pkey);
  if (p != bytesOf(spki_der) + spki_der.size()) {
    return base::Status::Invalid("invalid public key: bytes after the key");
  }
  if (!isP256(pkey))
    return base::Status::Invalid("unsupported public key: only ECDSA P-256 keys are supported");
  std::string der = spkiOf(pkey);
  if (der.empty()) return base::Status::Invalid("invalid public key: cannot be encoded");
  return PublicKey(std::move(handle), std::move(der));
}

bool PublicKey::Verify(std::string_view message, std::string_view der_signature) const {
  if (!key_ || der_signature.empty()) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1) return false;
  // OpenSSL's ECDSA check encodes the decoded signature again and compares:
  // only the one DER form of a signature verifies.
  return EVP_DigestVerify(ctx.get(), bytesOf(der_signature), der_signature.size(), bytesOf(message),
                          message.size()) == 1;
}

std::string PublicKey::Fingerprint() const { return base::Sha256Digest(der_); }

base::Result<SigningKey> SigningKey::Generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) return base::Status::Internal("failed to generate a P-256 key");
  auto handle = std::make_shared<KeyHandle>(pkey);
  auto pub = PublicKey::FromDer(spkiOf(pkey));
  if (!pub.ok()) return pub.status();
  return SigningKey(std::move(handle), std::move(*pub));
}

base::Result<SigningKey> SigningKey::FromDer(std::string_view der) {
  const unsigned char* p = bytesOf(der);
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return base::Status::Invalid("invalid private key: not a PKCS#8 or SEC1 DER key");
  auto handle = std::make_shared<KeyHandle>(pkey);
  if (p != bytesOf(der) + der.size())
    return base::Status::Invalid("invalid private key: bytes after the key");
  if (!isP256(pkey)) return base::Status::Invalid("unsupported private key: only ECDSA P-256 keys can sign");
  auto pub = PublicKey::FromDer(spkiOf(pkey));
  if (!pub.ok()) return pub.status();
  return SigningKey(std::move(handle), std::move(*pub));
}

base::Result<std::string> SigningKey::Sign(std::string_view message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, bytesOf(message), message.size()) != 1) {
    return base::Status::Internal("failed to sign");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytesOf(message),
                     message.size()) != 1) {
    return base::Status::Internal("failed to sign");
  }
  sig.resize(len);
  return sig;
}

base::Result<Secret> SigningKey::Pkcs8Der() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_->pkey);
  if (info == nullptr) return base::Status::Internal("failed to encode the private key");
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return base::Status::Internal("failed to encode the private key");
  Secret der(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)));
  OPENSSL_clear_free(out, static_cast<size_t>(len));
  return der;
}

base::Result<Secret> Scrypt(std::string_view password, std::string_view salt, uint64_t n, uint64_t r,
                            uint64_t p, size_t length) {
  if (n < 2 || (n & (n - 1)) != 0 || n > kMaxScryptN || r == 0 || p == 0 || p > kMaxScryptParallel ||
      r > static_cast<uint64_t>(kMaxScryptMemory) / 128 / n) {
    return base::Status::Invalid(
        "unsupported scrypt parameters: N must be a power of two up to 2^20, r and p at least 1, p at most "
        "16, and 128·N·r at most 256 MiB");
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (kdf == nullptr) return base::Status::Internal("scrypt is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return base::Status::Internal("scrypt is not available");
  uint32_t r32 = static_cast<uint32_t>(r), p32 = static_cast<uint32_t>(p);
  // Room for the work area (128·N·r) and the p blocks of 128·r bytes.
  uint64_t maxmem = 128 * n * r + 128 * r * p + (uint64_t{1} << 20);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r32),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p32),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  Secret key(std::move(out));
  if (rc != 1) return base::Status::Internal("scrypt failed");
  return key;
}

base::Result<std::string> SecretboxSeal(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext) {
  if (!sodiumReady()) return base::Status::Internal("libsodium failed to start");
  if (key.size() != crypto_secretbox_KEYBYTES || nonce.size() != crypto_secretbox_NONCEBYTES) {
    return base::Status::Invalid("secretbox: wrong key or nonce size");
  }
  std::string box(plaintext.size() + crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()), bytesOf(plaintext),
                            plaintext.size(), bytesOf(nonce), bytesOf(key)) != 0) {
    return base::Status::Internal("secretbox failed");
  }
  return box;
}

base::Result<Secret> SecretboxOpen(std::string_view key, std::string_view nonce, std::string_view box) {
  if (!sodiumReady()) return base::Status::Internal("libsodium failed to start");
  if (key.size() != crypto_secretbox_KEYBYTES || nonce.size() != crypto_secretbox_NONCEBYTES) {
    return base::Status::Invalid("secretbox: wrong key or nonce size");
  }
  if (box.size() < crypto_secretbox_MACBYTES) return base::Status::Invalid("message forgery");
  std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytesOf(box), box.size(),
                                 bytesOf(nonce), bytesOf(key)) != 0) {
    Wipe(&plain);
    return base::Status::Invalid("message forgery");
  }
  return Secret(std::move(plain));
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Status::Internal("no random bytes");
  }
  return out;
}

}  // namespace vex::trust
