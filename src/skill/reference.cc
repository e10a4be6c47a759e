#include "skill/reference.h"

#include "base/strings.h"

namespace vex::skill {

namespace {

base::Result<SkillRef> parseUnpinned(std::string_view ref);

}  // namespace

bool IsPinnedDigest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  if (!digest.starts_with(kPrefix) || digest.size() != kPrefix.size() + 64) return false;
  return digest.substr(kPrefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

base::Result<SkillRef> parseSkillRef(std::string_view ref) {
  if (ref.empty()) return SkillRef{};  // no reference given
  size_t at = ref.find('@');
  if (at == std::string_view::npos) return parseUnpinned(ref);
  std::string_view digest = ref.substr(at + 1);
  if (!IsPinnedDigest(digest)) {
    return base::Status::Invalid("invalid digest " + base::Quote(digest) +
                                 ": expected sha256:<64 lower-case hex digits>");
  }
  auto out = parseUnpinned(ref.substr(0, at));
  if (!out.ok() || out->version.empty()) {
    return base::Status::Invalid(std::string("a digest pin needs a version: ") + kPinnedRefForm);
  }
  out->digest = std::string(digest);
  return out;
}

namespace {

// A scheme pasted before the registry ("https://") stays with the registry,
// whose checks accept or refuse it; the rest is split as without it.
base::Result<SkillRef> parseUnpinned(std::string_view ref) {
  const size_t scheme = base::SchemePrefixLength(ref);
  const std::string_view body = ref.substr(scheme);
  SkillRef out;
  std::string_view path = body;
  // A ':' before the first '/' is the registry's port; the version then
  // starts at the first ':' after that '/'.
  size_t first_slash = body.find('/');
  size_t colon = body.find(':');
  if (first_slash != std::string_view::npos && colon < first_slash) colon = body.find(':', first_slash);
  if (colon != std::string_view::npos) {
    path = body.substr(0, colon);
    out.version = std::string(body.substr(colon + 1));
    if (out.version.find_first_of("/:") != std::string::npos) {
      return base::Status::Invalid("invalid version " + base::Quote(out.version) +
                                   ": version cannot contain '/' or ':'");
    }
  }
  size_t first = path.find('/');
  size_t second = first == std::string_view::npos ? first : path.find('/', first + 1);
  if (second == std::string_view::npos) {
    return base::Status::Invalid("invalid reference format " + base::Quote(ref) +
                                 ": expected <registry>/<namespace>/<skill-name>");
  }
  out.registry = std::string(ref.substr(0, scheme)) + std::string(path.substr(0, first));
  out.ns = std::string(path.substr(first + 1, second - first - 1));
  out.name = std::string(path.substr(second + 1));
  if (out.name.find('/') != std::string::npos) {
    return base::Status::Invalid("invalid skill-name " + base::Quote(out.name) +
                                 ": skill-name cannot contain '/'");
  }
  return out;
}

}  // namespace

}  // namespace vex::skill
