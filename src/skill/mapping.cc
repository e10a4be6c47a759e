#include "skill/mapping.h"

#include "skill/sanitize.h"

namespace vex::skill {

base::Result<std::string> ResolveRepoName(std::string_view skill_name) { return SanitizeName(skill_name); }

}  // namespace vex::skill
