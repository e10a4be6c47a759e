// TransferCounter: what a copy's byte reports add to a progress counter.
//
// Blob bytes count as they stream; when a node is stored, whatever of its
// size the stream did not report is added (all of it for a manifest, which
// is not streamed; a correction when a repeated transfer counted bytes
// twice). The counter thus moves with the bytes and ends, as it always did,
// at the sum of the sizes of the nodes stored.
//
// Thread-safe: the copy reports from its transfer threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "registry/types.h"

namespace vex::cmd {

class TransferCounter {
 public:
  // Bytes of desc that just streamed; returns what to add to the counter.
  int64_t Streamed(const registry::Descriptor& desc, int64_t n);
  // desc is stored; returns what to add so that it counts desc.size in all.
  int64_t Stored(const registry::Descriptor& desc);
  // Everything added so far.
  int64_t total() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> streamed_;  // by digest, guarded by mu_
  int64_t total_ = 0;                        // guarded by mu_
};

}  // namespace vex::cmd
