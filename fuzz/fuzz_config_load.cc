// Loading ~/.vex-skill/config.json: any bytes load or fail with a status
// that quotes none of the file (the seeds put a password where the reader
// stops), and a record that loads survives Encode and a second decode
// unchanged.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/config.h"
#include "base/files.h"
#include "fuzz_check.h"

namespace {

// HOME points into a private directory for the whole run.
const std::string& ConfigPath() {
  static vex::base::TempDir home = [] {
    auto made = vex::base::TempDir::Create("vex-fuzz-config-");
    if (!made.ok()) std::abort();
    return std::move(*made);
  }();
  static std::string path = [] {
    ::setenv("HOME", home.path().c_str(), 1);
    auto p = vex::auth::GetConfigPath();
    if (!p.ok()) std::abort();
    if (::mkdir(p->substr(0, p->rfind('/')).c_str(), 0755) != 0) std::abort();
    return *p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ConfigPath();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(vex::base::WriteFileAtomic(path, bytes, 0600).ok());
  auto cfg = vex::auth::LoadMultiConfig();
  if (!cfg.ok()) {
    FUZZ_CHECK(cfg.status().message().find("S3cretPassw0rd") == std::string::npos);
    return 0;
  }
  (void)cfg->GetCurrentInstance();
  auto again = vex::auth::DecodeMultiConfig(cfg->Encode());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->current == cfg->current);
  FUZZ_CHECK(again->instances == cfg->instances);
  return 0;
}
