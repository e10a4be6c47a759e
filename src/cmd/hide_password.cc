#include "cmd/hide_password.h"

#include <cstring>
#include <string>
#include <vector>

namespace vex::cmd {

void HidePasswordArguments(cli::Command& root, int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const cli::Command::ArgSpan& span : root.SecretValues(args)) {
    char* value = argv[span.arg + 1] + span.offset;
    std::memset(value, 'x', std::strlen(value));
  }
}

}  // namespace vex::cmd
