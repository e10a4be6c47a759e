#include "ui/display.h"

#include "base/strings.h"

namespace vex::ui {

namespace {

// The escape head (\x or \u00) and two lower-case hex digits.
void AppendEscape(std::string& out, std::string_view head, unsigned value) {
  constexpr char kHex[] = "0123456789abcdef";
  out.append(head);
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

std::string Escape(std::string_view text, bool keep_tab) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, the common case
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(text, i);
    if (d.rune == base::kInvalidRune && d.length == 1 && byte >= 0x80) {
      AppendEscape(out, "\\x", byte);
    } else if ((d.rune < 0x20 && !(keep_tab && d.rune == '\t')) || d.rune == 0x7F) {
      AppendEscape(out, "\\x", static_cast<unsigned>(d.rune));
    } else if (d.rune >= 0x80 && d.rune <= 0x9F) {
      AppendEscape(out, "\\u00", static_cast<unsigned>(d.rune));
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace

std::string DisplayText(std::string_view text) { return Escape(text, /*keep_tab=*/true); }

std::string DisplayCell(std::string_view text) { return Escape(text, /*keep_tab=*/false); }

}  // namespace vex::ui
