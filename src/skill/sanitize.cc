#include "skill/sanitize.h"

#include "base/sha256.h"
#include "base/strings.h"

namespace vex::skill {

namespace {

constexpr char kEmptyNameText[] = "name cannot be empty";
constexpr char kNonASCIIOnlyText[] = "name cannot contain only non-ASCII characters";

bool IsASCIIAlnum(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

bool IsSeparator(char c) { return c == '-' || c == '_'; }

bool IsKept(char32_t r) { return IsASCIIAlnum(r) || r == '-' || r == '_'; }

std::string_view TrimSeparators(std::string_view text) {
  while (!text.empty() && IsSeparator(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSeparator(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

const base::Status& ErrEmptyName() {
  static const base::Status* status = new base::Status(base::Status::Invalid(kEmptyNameText));
  return *status;
}

const base::Status& ErrNonASCIIOnly() {
  static const base::Status* status = new base::Status(base::Status::Invalid(kNonASCIIOnlyText));
  return *status;
}

bool IsEmptyNameError(const base::Status& status) { return status.Is(ErrEmptyName()); }

bool IsNonASCIIOnlyError(const base::Status& status) { return status.Is(ErrNonASCIIOnly()); }

std::string mergeConsecutiveSeparators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (IsSeparator(c)) {
      if (!in_run) out += '-';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

std::string truncateWithHash(std::string_view sanitized, std::string_view original) {
  std::string hash = base::Sha256Hex(original);
  constexpr size_t kKeep = MaxNameLength - HashLength - 1;
  std::string_view prefix = sanitized.substr(0, kKeep);
  while (!prefix.empty() && IsSeparator(prefix.back())) prefix.remove_suffix(1);
  return std::string(prefix) + "-" + hash.substr(0, HashLength);
}

base::Result<std::string> SanitizeName(std::string_view input) {
  if (input.empty()) return ErrEmptyName();
  std::string replaced;
  replaced.reserve(input.size());
  for (size_t i = 0; i < input.size();) {
    base::DecodedRune d = base::DecodeRune(input, i);
    // Repository names are lower case in the distribution protocol: a name
    // with capitals would fail at every registry.
    char c = IsKept(d.rune) ? static_cast<char>(d.rune) : '-';
    replaced += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    i += d.length;
  }
  std::string merged = mergeConsecutiveSeparators(replaced);
  std::string_view trimmed = TrimSeparators(merged);
  if (trimmed.empty()) return ErrNonASCIIOnly();
  if (trimmed.size() <= MaxNameLength) return std::string(trimmed);
  return truncateWithHash(trimmed, input);
}

}  // namespace vex::skill
