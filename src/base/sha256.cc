#include "base/sha256.h"

// OpenSSL's one-algorithm SHA-256 functions, not EVP: the first EVP digest of
// a process loads openssl.cnf and starts the provider machinery, 2-10 ms that
// a command hashing one small layer felt in full (more while libcurl was being
// initialised on another thread). Both run the same assembly for the blocks.
// OpenSSL 3 marks these functions deprecated but keeps them in every 3.x.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "base/strings.h"

namespace vex::base {

struct Sha256::Ctx {
  SHA256_CTX sha;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { SHA256_Init(&ctx_->sha); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view bytes) { SHA256_Update(&ctx_->sha, bytes.data(), bytes.size()); }

std::string Sha256::HexDigest() {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256_Final(out, &ctx_->sha);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

std::string Sha256Digest(std::string_view bytes) { return "sha256:" + Sha256Hex(bytes); }

}  // namespace vex::base
