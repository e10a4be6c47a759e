// The validator's sensitive-name matcher: which entries of a skill look
// like secrets.
//
// Stateless functions; safe to call from any thread.
#pragma once

#include <string_view>

namespace vex::skill::internal {

// Whether an entry with this name and relative path looks like a secret.
bool IsSensitiveEntry(std::string_view name, std::string_view rel);
// Glob where '*' matches any run of characters (a leading dot included) and
// every other character matches itself.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace vex::skill::internal
