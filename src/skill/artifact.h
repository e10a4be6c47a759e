// What makes an OCI artifact a skill: its artifact type, its layer's media
// type and the annotations it carries. The packer writes them and the publish
// preview shows them; this is their one definition.
#pragma once

#include <string_view>

namespace vex::skill {

inline constexpr std::string_view kArtifactTypeSkill = "application/vnd.agent.skill.v1+json";
inline constexpr std::string_view kMediaTypeSkillLayer = "application/vnd.agent.skill.content.v1.tar+gzip";
inline constexpr std::string_view kAnnotationSkillName = "org.agent.skill.name";
inline constexpr std::string_view kAnnotationSkillVersion = "org.agent.skill.version";
inline constexpr std::string_view kAnnotationSkillDescription = "org.agent.skill.description";
inline constexpr std::string_view kAnnotationSkillLicense = "org.agent.skill.license";
inline constexpr std::string_view kAnnotationSkillCompatibility = "org.agent.skill.compatibility";
inline constexpr std::string_view kAnnotationSkillAuthor = "org.agent.skill.author";

}  // namespace vex::skill
