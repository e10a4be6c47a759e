#include "registry/verifying_writer.h"

#include <string>

#include "base/strings.h"

namespace vex::registry {

base::Status VerifyingWriter::Write(std::string_view bytes) {
  received_ += static_cast<int64_t>(bytes.size());
  if (received_ > desc_.size) {
    return base::Status::Invalid(base::Sprintf("%s: content is larger than the expected %lld bytes",
                                               desc_.digest.c_str(), static_cast<long long>(desc_.size)));
  }
  hash_.Update(bytes);
  return sink_.Write(bytes);
}

base::Status VerifyingWriter::Finish() {
  if (received_ != desc_.size) {
    return base::Status::Invalid(base::Sprintf("%s: received %lld of the expected %lld bytes",
                                               desc_.digest.c_str(), static_cast<long long>(received_),
                                               static_cast<long long>(desc_.size)));
  }
  std::string got = "sha256:" + hash_.HexDigest();
  if (got != desc_.digest) {
    return base::Status::Invalid(desc_.digest + ": mismatched digest: the content hashes to " + got);
  }
  return sink_.Commit();
}

}  // namespace vex::registry
