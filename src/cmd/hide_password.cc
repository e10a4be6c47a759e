#include "cmd/hide_password.h"

#include <cstring>
#include <string_view>

namespace vex::cmd {
namespace {

void blank(char* value) { std::memset(value, 'x', std::strlen(value)); }

// Shorthand flags that take no value, so that more shorthands may follow
// them in one argument ("-qp secret").
bool isBoolShorthand(char c) { return c == 'f' || c == 'h' || c == 'q'; }

}  // namespace

void HidePasswordArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return;
    if (arg.starts_with("--")) {
      if (arg == "--password") {
        if (i + 1 < argc) blank(argv[++i]);
      } else if (arg.starts_with("--password=")) {
        blank(argv[i] + std::strlen("--password="));
      }
      continue;
    }
    if (!arg.starts_with("-") || arg.size() < 2) continue;
    // A run of shorthands: the first that takes a value takes the rest of
    // the argument, or the next argument when nothing is left.
    for (size_t k = 1; k < arg.size(); ++k) {
      if (isBoolShorthand(arg[k])) continue;
      const bool rest_is_value = k + 1 < arg.size();
      if (arg[k] == 'p') {
        if (rest_is_value) {
          blank(argv[i] + k + 1 + (arg[k + 1] == '=' ? 1 : 0));
        } else if (i + 1 < argc) {
          blank(argv[i + 1]);
        }
      }
      if (!rest_is_value) ++i;  // the next argument is this flag's value
      break;
    }
  }
}

}  // namespace vex::cmd
