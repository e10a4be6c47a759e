// Streaming SHA-256 over OpenSSL.
// Not thread-safe: one hasher per stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vex::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  void Update(const void* data, size_t size) { Update(std::string_view(static_cast<const char*>(data), size)); }
  // The 64 lower-case hex digits of the digest. Ends the stream.
  std::string HexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);
// "sha256:" and the hex digest.
std::string Sha256Digest(std::string_view bytes);

}  // namespace vex::base
