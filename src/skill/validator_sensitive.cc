#include <array>
#include <string_view>

#include "skill/validator_sensitive.h"

namespace vex::skill::internal {
namespace {

// Matched in this order; the first hit records the entry.
constexpr std::array<std::string_view, 28> kSensitivePatterns = {
    ".env",
    ".env.*",
    "credentials",
    "credentials.*",
    ".ssh",
    "*.key",
    "*.pem",
    "*.p12",
    "*.pfx",
    "id_rsa",
    "id_rsa.*",
    "id_ed25519",
    "id_ed25519.*",
    ".npmrc",
    ".pypirc",
    ".netrc",
    "*.secret",
    "*.secrets",
    ".htpasswd",
    "shadow",
    "passwd",
    "*.keystore",
    "*.jks",
    "token",
    "token.*",
    ".git-credentials",
    ".aws/credentials",
    ".docker/config.json",
};

// A pattern with a directory part ("dir/file") is matched against the last
// components of the relative path, one component per pattern segment, so a
// ".docker/config.json" anywhere in the tree is caught.
bool MatchesTail(std::string_view pattern, std::string_view rel) {
  while (true) {
    size_t ps = pattern.rfind('/');
    size_t rs = rel.rfind('/');
    std::string_view pseg = ps == std::string_view::npos ? pattern : pattern.substr(ps + 1);
    std::string_view rseg = rs == std::string_view::npos ? rel : rel.substr(rs + 1);
    if (!GlobMatch(pseg, rseg)) return false;
    if (ps == std::string_view::npos) return true;
    if (rs == std::string_view::npos) return false;
    pattern = pattern.substr(0, ps);
    rel = rel.substr(0, rs);
  }
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // Classic two-pointer wildcard match with backtracking to the last star.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsSensitiveEntry(std::string_view name, std::string_view rel) {
  for (std::string_view pattern : kSensitivePatterns) {
    bool hit =
        pattern.find('/') == std::string_view::npos ? GlobMatch(pattern, name) : MatchesTail(pattern, rel);
    if (hit) return true;
  }
  return false;
}

}  // namespace vex::skill::internal
