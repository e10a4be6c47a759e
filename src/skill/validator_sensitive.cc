#include "skill/validator_sensitive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <string_view>

#include "base/files.h"
#include "base/strings.h"
#include "base/wildcard.h"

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

// Name parts (between dots, after the first) that make a file a template
// to copy and fill in, not the filled-in file: .env.example, credentials.sample.json.
constexpr std::string_view kTemplateParts[] = {
    "example", "examples", "sample", "samples", "template", "templates",
    "tmpl",    "tpl",      "dist",   "default", "defaults",
};

// Extensions of source code and text: a credentials.py reads credentials,
// a credentials.md explains them. Data and configuration formats (json,
// yaml, toml, ini, xml, ...) are not among them: those are where secrets sit.
constexpr std::string_view kCodeOrTextExtensions[] = {
    "py",  "pyi",   "pyw",  "ipynb",    "js",  "mjs",   "cjs",    "jsx", "ts",   "mts",    "cts", "tsx",
    "go",  "rs",    "java", "kt",       "kts", "scala", "groovy", "rb",  "php",  "pl",     "pm",  "lua",
    "r",   "c",     "h",    "cc",       "cpp", "cxx",   "hpp",    "hh",  "hxx",  "m",      "mm",  "cs",
    "fs",  "swift", "dart", "ex",       "exs", "erl",   "hs",     "ml",  "clj",  "jl",     "nim", "zig",
    "sh",  "bash",  "zsh",  "fish",     "ps1", "psm1",  "bat",    "sql", "vue",  "svelte", "md",  "markdown",
    "mdx", "rst",   "adoc", "asciidoc", "txt", "text",  "org",    "tex", "html", "htm",    "css",
};

bool InSshDir(std::string_view rel) {
  return rel.starts_with(".ssh/") || rel.find("/.ssh/") != std::string_view::npos;
}

bool HasTemplatePart(std::string_view name) {
  size_t dot = name.find('.', 1);
  while (dot != std::string_view::npos) {
    size_t next = name.find('.', dot + 1);
    std::string part =
        base::ToLowerASCII(name.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1));
    if (std::find(std::begin(kTemplateParts), std::end(kTemplateParts), part) != std::end(kTemplateParts))
      return true;
    dot = next;
  }
  return false;
}

// The text after the last dot, lower case; empty for none (".env" has none).
std::string Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return base::ToLowerASCII(name.substr(dot + 1));
}

}  // namespace

SecretCheck ClassifySecret(std::string_view name, std::string_view rel) {
  if (!IsSensitiveEntry(name, rel) && !InSshDir(rel)) return SecretCheck::kNone;
  if (HasTemplatePart(name)) return SecretCheck::kNone;
  const std::string ext = Extension(name);
  if (ext == "pub") return SecretCheck::kNone;
  if (std::find(std::begin(kCodeOrTextExtensions), std::end(kCodeOrTextExtensions), ext) !=
      std::end(kCodeOrTextExtensions)) {
    return SecretCheck::kNone;
  }
  if (ext == "pem" || ext == "key") return SecretCheck::kUnlessPublicPEM;
  return SecretCheck::kSecret;
}

base::Result<bool> HoldsOnlyPublicPEM(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoStatus("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoStatus("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPEMScanBytes)) return false;
  std::string text(kMaxPEMScanBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxPEMScanBytes) return false;  // grew while read
  text.resize(got);
  return text.find("-----BEGIN ") != std::string::npos && text.find("PRIVATE KEY") == std::string::npos;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  return base::WildcardMatch(
      pattern.size(), text.size(), [&](size_t p) { return pattern[p] == '*'; },
      [&](size_t p, size_t t) { return pattern[p] == text[t]; });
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
