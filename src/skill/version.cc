#include "skill/version.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>

#include "base/strings.h"

namespace vex::skill {

namespace {

// The white space that a "%d" scan skips before a number; a line feed is not
// skipped but ends the scan.
bool IsScanSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0d && r != '\n') || r == 0x20 || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f ||
         r == 0x3000;
}

// The integer at the start of `part` as a "%d" scan reads it, or 0 when it
// does not read: no digits, '_' among the digits, or outside int64.
int64_t ScanInt(std::string_view part) {
  size_t i = 0;
  while (i < part.size()) {
    base::DecodedRune d = base::DecodeRune(part, i);
    if (!IsScanSpace(d.rune)) break;
    i += d.length;
  }
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    negative = part[i] == '-';
    ++i;
  }
  size_t start = i;
  while (i < part.size() && ((part[i] >= '0' && part[i] <= '9') || part[i] == '_')) ++i;
  std::string_view digits = part.substr(start, i - start);
  if (digits.empty()) return 0;
  // Accumulate as a negative number so that INT64_MIN reads too.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : digits) {
    if (c == '_') return 0;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return 0;
  return -value;
}

std::string_view DropLowerV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

// A version cut into what orders it.
struct Parsed {
  std::string_view core;
  std::optional<std::string_view> pre_release;
};

Parsed Parse(std::string_view v) {
  v = DropLowerV(v);
  size_t cut = v.find_first_of("-+");
  if (cut == std::string_view::npos) return Parsed{v, std::nullopt};
  Parsed p{v.substr(0, cut), std::nullopt};
  if (v[cut] == '-') {
    std::string_view rest = v.substr(cut + 1);
    p.pre_release = rest.substr(0, rest.find('+'));
  }
  return p;
}

int Sign(int64_t a, int64_t b) { return a > b ? 1 : (a < b ? -1 : 0); }

int CompareCores(std::string_view c1, std::string_view c2) {
  std::vector<std::string> parts1 = base::Split(c1, '.');
  std::vector<std::string> parts2 = base::Split(c2, '.');
  size_t n = std::max(parts1.size(), parts2.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t a = i < parts1.size() ? ScanInt(parts1[i]) : 0;
    int64_t b = i < parts2.size() ? ScanInt(parts2[i]) : 0;
    if (a != b) return Sign(a, b);
  }
  return 0;
}

bool IsNumeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers of any length, by value.
int CompareNumeric(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  int c = a.compare(b);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool na = IsNumeric(a), nb = IsNumeric(b);
  if (na && nb) return CompareNumeric(a, b);
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

int ComparePreReleases(std::string_view p1, std::string_view p2) {
  std::vector<std::string> ids1 = base::Split(p1, '.');
  std::vector<std::string> ids2 = base::Split(p2, '.');
  for (size_t i = 0; i < ids1.size() && i < ids2.size(); ++i) {
    if (int c = CompareIdentifiers(ids1[i], ids2[i]); c != 0) return c;
  }
  return Sign(static_cast<int64_t>(ids1.size()), static_cast<int64_t>(ids2.size()));
}

}  // namespace

int CompareVersions(std::string_view v1, std::string_view v2) {
  Parsed a = Parse(v1), b = Parse(v2);
  if (int c = CompareCores(a.core, b.core); c != 0) return c;
  if (!a.pre_release || !b.pre_release) {
    return a.pre_release == b.pre_release ? 0 : (a.pre_release ? -1 : 1);
  }
  return ComparePreReleases(*a.pre_release, *b.pre_release);
}

bool IsAttachmentTag(std::string_view tag) { return tag.starts_with("sha256-"); }

std::string SelectLatestVersion(const std::vector<std::string>& tags) {
  const std::string* best = nullptr;
  bool latest = false;
  for (const std::string& tag : tags) {
    if (IsAttachmentTag(tag)) continue;
    if (tag == "latest") {
      latest = true;
      continue;
    }
    // Only a strictly higher tag displaces the current best, so the first
    // listed of several equal tags wins, as a stable descending sort gives.
    if (best == nullptr || CompareVersions(tag, *best) == 1) best = &tag;
  }
  if (best != nullptr) return *best;
  return latest ? "latest" : "";
}

bool IsPreRelease(std::string_view version) { return Parse(version).pre_release.has_value(); }

bool IsMajorStep(std::string_view from, std::string_view to) {
  if (CompareVersions(to, from) != 1) return false;
  const std::vector<std::string> a = base::Split(Parse(from).core, '.');
  const std::vector<std::string> b = base::Split(Parse(to).core, '.');
  auto part = [](const std::vector<std::string>& parts, size_t i) {
    return i < parts.size() ? ScanInt(parts[i]) : 0;
  };
  if (part(b, 0) != part(a, 0)) return part(b, 0) > part(a, 0);
  return part(a, 0) == 0 && part(b, 1) > part(a, 1);
}

std::vector<std::string> VersionsHighestFirst(const std::vector<std::string>& tags) {
  std::vector<std::string> versions;
  std::set<std::string_view> seen;
  for (const std::string& tag : tags) {
    if (tag != "latest" && !IsAttachmentTag(tag) && seen.insert(tag).second) versions.push_back(tag);
  }
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& a, const std::string& b) { return CompareVersions(a, b) == 1; });
  return versions;
}

std::string ChooseVersion(const std::vector<std::string>& tags, std::string_view installed) {
  if (!installed.empty() && IsPreRelease(installed)) return SelectLatestVersion(tags);
  std::vector<std::string> releases;
  for (const std::string& tag : tags) {
    if (tag != "latest" && !IsAttachmentTag(tag) && !IsPreRelease(tag)) releases.push_back(tag);
  }
  return releases.empty() ? SelectLatestVersion(tags) : SelectLatestVersion(releases);
}

bool IsVersionText(std::string_view v) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  if (i < v.size() && v[i] == 'v') ++i;
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    while (i < v.size() && is_digit(v[i])) ++i;
    if (i == start) return false;
  }
  return v.find('\n', i) == std::string_view::npos;
}

}  // namespace vex::skill
