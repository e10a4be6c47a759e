// "Did you mean this?" suggestions for a mistyped subcommand name.
#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "cli/executor.h"

namespace vex::cli {

namespace {
// Names within this many edits of the typed word are suggested.
constexpr int kMaxSuggestDistance = 2;
}  // namespace

int EditDistance(const std::string& a_in, const std::string& b_in) {
  const std::string a = base::ToLowerASCII(a_in);
  const std::string b = base::ToLowerASCII(b_in);
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string FindSuggestions(const Command& cmd, const std::string& typed) {
  const std::string lower_typed = base::ToLowerASCII(typed);
  std::string out;
  for (const auto& c : cmd.Commands()) {
    if (!Executor::IsAvailable(*c)) continue;
    const std::string name = c->Name();
    bool close = EditDistance(typed, name) <= kMaxSuggestDistance;
    bool prefix = base::ToLowerASCII(name).rfind(lower_typed, 0) == 0;
    if (close || prefix) out += "\t" + name + "\n";
  }
  return out.empty() ? "" : "\n\nDid you mean this?\n" + out;
}

}  // namespace vex::cli
