// Untrusted text made safe for the terminal: whatever the bytes, the result
// holds no control character a terminal acts on (C0 but tab, DEL, C1) and is
// valid UTF-8; text that holds none of them comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "fuzz_check.h"
#include "ui/display.h"

namespace {

// Valid UTF-8 without C0 (but tab), DEL or C1.
bool Safe(std::string_view text, bool allow_tab) {
  for (size_t i = 0; i < text.size();) {
    vex::base::DecodedRune d = vex::base::DecodeRune(text, i);
    if (d.rune == vex::base::kInvalidRune && d.length == 1) return false;
    if ((d.rune < 0x20 && !(allow_tab && d.rune == '\t')) || (d.rune >= 0x7F && d.rune <= 0x9F)) return false;
    i += d.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = vex::ui::DisplayText(input);
  const std::string cell = vex::ui::DisplayCell(input);
  FUZZ_CHECK(Safe(text, true));
  FUZZ_CHECK(Safe(cell, false));
  FUZZ_CHECK(text.size() >= input.size() && cell.size() >= text.size());
  if (Safe(input, true)) FUZZ_CHECK(text == input);
  // Escaping is a fixed point: escaped text is shown as it is.
  FUZZ_CHECK(vex::ui::DisplayText(text) == text);
  return 0;
}
