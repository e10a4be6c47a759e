// The repository name of a skill: the one place the commands turn a skill
// name into the name of its registry repository. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::skill {

// Exactly what SanitizeName(skill_name) returns. Callers wrap the error with
// the name they were given ("invalid skill name %q: ...").
base::Result<std::string> ResolveRepoName(std::string_view skill_name);

}  // namespace vex::skill
