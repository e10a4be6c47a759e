// .skillignore patterns: any text parses or is refused for its pattern
// count, and any path is matched without a crash and in bounded time. The
// input is the patterns, a NUL byte, then paths one a line (a trailing '/'
// marks a directory). Properties: what is below an ignored directory is
// ignored too; the ignore file itself is always left out, SKILL.md never.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "skill/ignore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view patterns = input.substr(0, nul);
  std::string_view paths = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  // The file is read only up to this size.
  if (patterns.size() > vex::skill::kMaxIgnoreFileBytes)
    patterns = patterns.substr(0, vex::skill::kMaxIgnoreFileBytes);
  auto rules = vex::skill::IgnoreRules::Parse(patterns);
  if (!rules.ok()) {
    FUZZ_CHECK(rules.status().message() == "more than 2000 patterns");
    return 0;
  }
  FUZZ_CHECK(rules->LeavesOut(".skillignore", false));
  FUZZ_CHECK(!rules->LeavesOut("SKILL.md", false));
  int count = 0;
  for (size_t start = 0; start < paths.size() && count < 16; ++count) {
    size_t end = paths.find('\n', start);
    if (end == std::string_view::npos) end = paths.size();
    std::string path(paths.substr(start, std::min<size_t>(end - start, 1024)));
    start = end + 1;
    bool is_dir = !path.empty() && path.back() == '/';
    if (is_dir) path.pop_back();
    if (path.empty()) continue;
    (void)rules->LeavesOut(path, is_dir);
    if (path.size() > 64) continue;
    const bool ignored = rules->Ignored(path, is_dir);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && rules->Ignored(path.substr(0, slash), true))
      FUZZ_CHECK(ignored);
  }
  return 0;
}
