// Loading skill-lock.json from disk: any bytes load or fail with a status
// that quotes none of the file (the seeds hold a marker where the reader
// stops), and a lock that loads survives a save and a second load unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "fuzz_check.h"
#include "skill/lock.h"

namespace {

const std::string& WorkDir() {
  // A static, not a leak: libFuzzer ends a run with exit(), which removes it.
  static vex::base::TempDir dir = [] {
    auto made = vex::base::TempDir::Create("vex-fuzz-lock-");
    if (!made.ok()) std::abort();
    return std::move(*made);
  }();
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = WorkDir() + "/" + vex::skill::kLockFileName;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(vex::base::WriteFileAtomic(path, bytes, 0644).ok());
  auto lock = vex::skill::LoadLock(path);
  if (!lock.ok()) {
    FUZZ_CHECK(lock.status().message().find("S3cretPassw0rd") == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(vex::skill::SaveLock(path, *lock).ok());
  auto again = vex::skill::LoadLock(path);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->version == lock->version);
  FUZZ_CHECK(again->skills == lock->skills);
  return 0;
}
