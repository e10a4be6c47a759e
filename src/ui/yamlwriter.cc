#include "ui/yamlwriter.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/strings.h"

namespace vex::ui {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kInvalidRune && d.length == 1) return false;
    i += d.length;
  }
  return true;
}

// --- How a plain scalar resolves -------------------------------------------

bool InResolveMap(std::string_view s) {
  static const char* const kWords[] = {
      "true", "True", "TRUE", "false", "False", "FALSE", "",      "~",     "null",  "Null",  "NULL",  ".nan",
      ".NaN", ".NAN", ".inf", ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
  };
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool IsOldBool(std::string_view s) {
  static const char* const kWords[] = {"y", "Y", "yes", "Yes", "YES", "on",  "On",  "ON",
                                       "n", "N", "no",  "No",  "NO",  "off", "Off", "OFF"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    size_t len = i - start;
    if (len == 0 || len > 2 || (len == 2 && s[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Parses an unsigned magnitude in `base`; false on a bad digit, no digits
// (unless `allow_empty`) or overflow of 64 bits.
bool ParseMagnitude(std::string_view digits, int base, bool allow_empty, uint64_t* out) {
  if (digits.empty() && !allow_empty) return false;
  uint64_t v = 0;
  for (char c : digits) {
    int d = DigitValue(c);
    if (d >= base) return false;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// Whether `s` reads as a 64-bit integer, signed or (without a sign) unsigned,
// with `base` 0 meaning "decimal, or 0x / 0o / 0b / leading-0 octal".
bool ParsesAsInt(std::string_view s, int base) {
  if (s.empty()) return false;
  char sign = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0];
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  bool allow_empty = false;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
      base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
      s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
      allow_empty = base == 8 && p != 'o';
    }
  }
  uint64_t mag = 0;
  if (!ParseMagnitude(s, base, allow_empty, &mag)) return false;
  if (sign == '-') return mag <= static_cast<uint64_t>(INT64_MAX) + 1;
  if (sign == '+') return mag <= static_cast<uint64_t>(INT64_MAX);
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$ and finite.
bool IsYamlStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  } else {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i != s.size()) return false;
  std::string text(s);
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

// Reads 1 or 2 digits.
bool GetNum(std::string_view& s, int* out) {
  if (s.empty() || !IsDigit(s[0])) return false;
  if (s.size() >= 2 && IsDigit(s[1])) {
    *out = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
  } else {
    *out = s[0] - '0';
    s.remove_prefix(1);
  }
  return true;
}

bool Expect(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Y-M-D with a four-digit year and one- or two-digit month and day; then,
// when `sep` is set, H:M:S with an optional fraction, and when `zone` is set,
// "Z" or a +hh:mm offset. The whole text must be used.
bool ParseTimestampLayout(std::string_view s, char sep, bool zone) {
  int year = 0, month = 0, day = 0;
  for (int k = 0; k < 4; ++k) {
    if (s.empty() || !IsDigit(s[0])) return false;
    year = year * 10 + (s[0] - '0');
    s.remove_prefix(1);
  }
  if (!Expect(s, '-') || !GetNum(s, &month) || month < 1 || month > 12) return false;
  if (!Expect(s, '-') || !GetNum(s, &day) || day < 1 || day > DaysIn(month, year)) return false;
  if (sep == 0) return s.empty();
  int hour = 0, minute = 0, second = 0;
  if (!Expect(s, sep) || !GetNum(s, &hour) || hour > 23) return false;
  if (!Expect(s, ':') || !GetNum(s, &minute) || minute > 59) return false;
  if (!Expect(s, ':') || !GetNum(s, &second) || second > 59) return false;
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s[1])) {
    s.remove_prefix(1);
    while (!s.empty() && IsDigit(s[0])) s.remove_prefix(1);
  }
  if (zone) {
    if (Expect(s, 'Z')) return s.empty();
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
    if (!IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[4]) || !IsDigit(s[5])) return false;
    int hh = (s[1] - '0') * 10 + (s[2] - '0');
    int mm = (s[4] - '0') * 10 + (s[5] - '0');
    if (hh > 24 || mm > 60) return false;
    s.remove_prefix(6);
  }
  return s.empty();
}

bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  return ParseTimestampLayout(s, 'T', true) || ParseTimestampLayout(s, 't', true) ||
         ParseTimestampLayout(s, ' ', false) || ParseTimestampLayout(s, 0, false);
}

char Hint(std::string_view s) {
  if (s.empty()) return 'N';
  char c = s[0];
  if (c == '+' || c == '-') return 'S';
  if (IsDigit(c)) return 'D';
  if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) return 'M';
  if (c == '.') return '.';
  return 0;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

bool ResolvesAsNumberOrTime(std::string_view s, char hint) {
  if (hint == '.') return IsYamlStyleFloat(s);
  if (hint != 'D' && hint != 'S') return false;
  if (IsTimestamp(s)) return true;
  std::string plain = WithoutUnderscores(s);
  if (ParsesAsInt(plain, 0) || IsYamlStyleFloat(plain)) return true;
  std::string_view p = plain;
  if (p.substr(0, 2) == "0b") return ParsesAsInt(p.substr(2), 2);
  if (p.substr(0, 3) == "-0b") return ParsesAsInt("-" + std::string(p.substr(3)), 2);
  if (p.substr(0, 2) == "0o") return ParsesAsInt(p.substr(2), 8);
  if (p.substr(0, 3) == "-0o") return ParsesAsInt("-" + std::string(p.substr(3)), 8);
  return false;
}

// --- Whether a string may stand plain or single-quoted ----------------------

bool IsBreakRune(char32_t r) { return r == '\r' || r == '\n' || r == 0x85 || r == 0x2028 || r == 0x2029; }

bool IsPrintableRune(char32_t r) {
  return r == 0x0A || (r >= 0x20 && r <= 0x7E) || (r >= 0xA0 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD && r != 0xFEFF) || (r >= 0x10000 && r <= 0x10FFFF);
}

bool IsBlankzAt(std::string_view s, size_t i) {
  if (i >= s.size()) return true;
  base::DecodedRune d = base::DecodeRune(s, i);
  return d.rune == ' ' || d.rune == '\t' || IsBreakRune(d.rune) || d.rune == 0;
}

struct ScalarAnalysis {
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
};

ScalarAnalysis Analyze(std::string_view s) {
  // Values stand in block context, where flow indicators ([ ] { } ,) inside a
  // plain scalar are harmless; only block indicators matter.
  bool block_indicators = false, special = false, line_breaks = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, previous_space = false, previous_break = false;
  if (s.size() >= 3 && (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") && IsBlankzAt(s, 3)) {
    block_indicators = true;
  }
  bool preceded_by_whitespace = true;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    char32_t r = d.rune;
    bool first = i == 0;
    bool last = i + d.length >= s.size();
    bool followed_by_whitespace = IsBlankzAt(s, i + d.length);
    if (first) {
      bool indicator = std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(r) != std::u32string_view::npos;
      if (indicator || ((r == '?' || r == ':' || r == '-') && followed_by_whitespace))
        block_indicators = true;
    } else if ((r == ':' && followed_by_whitespace) || (r == '#' && preceded_by_whitespace)) {
      block_indicators = true;
    }
    if (!IsPrintableRune(r)) special = true;
    if (IsBreakRune(r)) line_breaks = true;
    if (r == ' ') {
      if (first) leading_space = true;
      if (last) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreakRune(r)) {
      if (first) leading_break = true;
      if (last) trailing_break = true;
      if (previous_space) space_break = true;
      previous_break = true;
      previous_space = false;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_whitespace = r == ' ' || r == '\t' || IsBreakRune(r) || r == 0;
    i += d.length;
  }
  ScalarAnalysis a;
  if (leading_space || leading_break || trailing_space || trailing_break) a.block_plain_allowed = false;
  if (break_space) a.block_plain_allowed = a.single_quoted_allowed = false;
  if (space_break || special) a.block_plain_allowed = a.single_quoted_allowed = false;
  if (line_breaks) a.block_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    char32_t r = d.rune;
    if (IsPrintableRune(r) && !IsBreakRune(r) && r != '"' && r != '\\') {
      out.append(s.substr(i, d.length));
    } else {
      switch (r) {
        case 0x00: out += "\\0"; break;
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0B: out += "\\v"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x85: out += "\\N"; break;
        case 0xA0: out += "\\_"; break;
        case 0x2028: out += "\\L"; break;
        case 0x2029: out += "\\P"; break;
        default:
          if (r <= 0xFF) {
            out += base::Sprintf("\\x%02X", static_cast<unsigned>(r));
          } else if (r <= 0xFFFF) {
            out += base::Sprintf("\\u%04X", static_cast<unsigned>(r));
          } else {
            out += base::Sprintf("\\U%08X", static_cast<unsigned>(r));
          }
      }
    }
    i += d.length;
  }
  return out + "\"";
}

}  // namespace

bool YamlPlainIsNonString(std::string_view value) {
  char hint = Hint(value);
  if (hint != 0 && (InResolveMap(value) || ResolvesAsNumberOrTime(value, hint))) return true;
  return IsBase60Float(value) || IsOldBool(value);
}

std::string YamlScalar(std::string_view value) {
  if (!ValidUTF8(value)) return "!!binary " + base::Base64Encode(value);
  // Multi-line text is kept on one line in double quotes rather than as a
  // literal block; both read back as the same string.
  if (YamlPlainIsNonString(value) || value.find('\n') != std::string_view::npos) return DoubleQuoted(value);
  ScalarAnalysis a = Analyze(value);
  if (a.block_plain_allowed) return std::string(value);
  if (a.single_quoted_allowed) return SingleQuoted(value);
  return DoubleQuoted(value);
}

namespace {

bool isCollection(const base::json::Value& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

std::string scalarOf(const base::json::Value& v) {
  if (v.is_string()) return YamlScalar(v.get_ref<const std::string&>());
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  return v.dump();  // numbers, booleans and null read back as themselves
}

// Writes a non-empty collection whose lines start at `indent`; `first`,
// when set, starts its first line instead (the "- " of a sequence item).
void writeCollection(const base::json::Value& v, const std::string& indent, const std::string& first,
                     std::string* out) {
  bool opened = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string lead = opened || first.empty() ? indent : first;
    opened = true;
    const base::json::Value& item = *it;
    if (v.is_object()) {
      *out += lead + YamlScalar(it.key()) + ":";
      if (isCollection(item)) {
        *out += "\n";
        // A sequence below a key sits at the key's own column, as the
        // common writers place it; a mapping one step in.
        writeCollection(item, item.is_array() ? indent : indent + "  ", "", out);
      } else {
        *out += " " + scalarOf(item) + "\n";
      }
    } else if (isCollection(item)) {
      writeCollection(item, indent + "  ", lead + "- ", out);
    } else {
      *out += lead + "- " + scalarOf(item) + "\n";
    }
  }
}

}  // namespace

std::string YamlDocument(const base::json::Value& value) {
  if (!isCollection(value)) return scalarOf(value) + "\n";
  std::string out;
  writeCollection(value, "", "", &out);
  return out;
}

std::string YamlSequenceOfMappings(const std::vector<YamlMapping>& items) {
  if (items.empty()) return "[]\n";
  std::string out;
  for (const YamlMapping& item : items) {
    bool first = true;
    for (const YamlField& field : item) {
      out += first ? "- " : "  ";
      first = false;
      out += field.key;
      out += ": ";
      out += field.is_bool ? field.value : YamlScalar(field.value);
      out += '\n';
    }
    if (first) out += "- {}\n";
  }
  return out;
}

}  // namespace vex::ui
