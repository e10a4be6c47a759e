// VerifyingWriter: checks the bytes of a blob against its descriptor as
// they stream into a sink, so that a target never commits content other
// than what the descriptor names. One per transfer; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "base/status.h"
#include "registry/types.h"

namespace vex::registry {

class VerifyingWriter {
 public:
  VerifyingWriter(const Descriptor& desc, BlobSink& sink) : desc_(desc), sink_(sink) {}

  // Passes bytes on; fails once more arrive than the descriptor's size.
  base::Status Write(std::string_view bytes);
  // Checks the size and digest of everything written, then commits the sink.
  base::Status Finish();

 private:
  const Descriptor& desc_;
  BlobSink& sink_;
  base::Sha256 hash_;
  int64_t received_ = 0;
};

// Keeps what it is given in memory, for content read whole (a manifest);
// behind a VerifyingWriter it never holds more than the descriptor's size.
class BytesSink : public BlobSink {
 public:
  base::Status Write(std::string_view bytes) override {
    bytes_.append(bytes);
    return base::Status::OK();
  }
  base::Status Commit() override { return base::Status::OK(); }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

}  // namespace vex::registry
