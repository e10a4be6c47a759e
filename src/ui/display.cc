#include "ui/display.h"

#include "base/strings.h"

namespace vex::ui {

namespace {

std::string Escape(std::string_view text, bool keep_tab) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text, i);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (d.rune == base::kInvalidRune && d.length == 1 && byte >= 0x80) {
      out += base::Sprintf("\\x%02x", byte);
    } else if ((d.rune < 0x20 && !(keep_tab && d.rune == '\t')) || d.rune == 0x7F) {
      out += base::Sprintf("\\x%02x", static_cast<unsigned>(d.rune));
    } else if (d.rune >= 0x80 && d.rune <= 0x9F) {
      out += base::Sprintf("\\u%04x", static_cast<unsigned>(d.rune));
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
