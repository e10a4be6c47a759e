// Skill references as commands accept them: "<registry>/<namespace>/<skill-name>[:<version>]".
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::skill {

// The parts of "<registry>/<namespace>/<skill-name>[:<version>]".
struct SkillRef {
  std::string registry;
  std::string ns;
  std::string name;
  std::string version;  // empty when the reference has none
  std::string digest;   // "sha256:<64 hex>" of a pinned manifest; empty when none
};

// The form of a pinned reference, as errors show it.
inline constexpr char kPinnedRefForm[] =
    "<registry>/<namespace>/<skill-name>:<version>@sha256:<64 hex digits>";

// Splits a reference at its first ':' (version) and the path part at its
// first two '/'. A ':' before the first '/' is the registry's port
// ("127.0.0.1:5000/team/pdf:1.0.0"); the version separator is then the first
// ':' after the first '/'. A leading "<scheme>://" (as in "https://host/...")
// is kept on the registry part, for the registry's own checks to accept or
// refuse. An empty ref gives four empty parts. Parts are neither
// trimmed nor checked for emptiness. Errors:
//   "invalid version %q: version cannot contain '/' or ':'"
//   "invalid reference format %q: expected <registry>/<namespace>/<skill-name>"
//   "invalid skill-name %q: skill-name cannot contain '/'"
// A reference may end in "@sha256:<64 lower-case hex digits>", pinning the
// manifest; a pin needs the version it was published under:
//   "invalid digest %q: expected sha256:<64 lower-case hex digits>"
//   "a digest pin needs a version: <registry>/<namespace>/<skill-name>:<version>@sha256:<64 hex digits>"
base::Result<SkillRef> parseSkillRef(std::string_view ref);

// Whether text is a pinned manifest digest: "sha256:" and 64 lower-case hex
// digits.
bool IsPinnedDigest(std::string_view digest);

}  // namespace vex::skill
