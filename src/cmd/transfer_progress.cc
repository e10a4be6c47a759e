#include "cmd/transfer_progress.h"

namespace vex::cmd {

int64_t TransferCounter::Streamed(const registry::Descriptor& desc, int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  streamed_[desc.digest] += n;
  total_ += n;
  return n;
}

int64_t TransferCounter::Stored(const registry::Descriptor& desc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streamed_.find(desc.digest);
  const int64_t seen = it == streamed_.end() ? 0 : it->second;
  // A digest stored twice (two layers with the same content) counts twice,
  // as before: the second time nothing of it streamed.
  if (it != streamed_.end()) streamed_.erase(it);
  const int64_t rest = desc.size - seen;
  total_ += rest;
  return rest;
}

int64_t TransferCounter::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

}  // namespace vex::cmd
