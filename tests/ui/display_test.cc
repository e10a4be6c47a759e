// What untrusted text looks like on the terminal: every control character a
// terminal would act on is shown as an escape, everything else is kept.
#include "ui/display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vex::ui {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string text;  // DisplayText
  std::string cell;  // DisplayCell
};

TEST(DisplayTest, Table) {
  const std::vector<Case> cases = {
      {"plain", "my-skill 1.2.0", "my-skill 1.2.0", "my-skill 1.2.0"},
      {"empty", "", "", ""},
      {"utf8 kept", "café ✓ 日本 😀", "café ✓ 日本 😀", "café ✓ 日本 😀"},
      {"tab", "a\tb", "a\tb", "a\\x09b"},
      {"line breaks", "a\nb\r\nc", "a\\x0ab\\x0d\\x0ac", "a\\x0ab\\x0d\\x0ac"},
      {"escape sequence", "\x1b[2K\x1b[1A", "\\x1b[2K\\x1b[1A", "\\x1b[2K\\x1b[1A"},
      {"osc 52", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07", "\\x1b]52;c;aGk=\\x07"},
      {"nul and bell", std::string("a\0b\a", 4), "a\\x00b\\x07", "a\\x00b\\x07"},
      {"del", "x\x7fy", "x\\x7fy", "x\\x7fy"},
      {"c1 csi as utf8",
       "a\xc2\x9b"
       "31mb",
       "a\\u009b31mb", "a\\u009b31mb"},
      {"c1 range ends", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"lone c1 byte",
       "a\x9b"
       "31m",
       "a\\x9b31m", "a\\x9b31m"},
      {"invalid utf8",
       "\xff\xfe"
       "ok\xe2\x9c",
       "\\xff\\xfeok\\xe2\\x9c", "\\xff\\xfeok\\xe2\\x9c"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"backslash kept", "C:\\x1b", "C:\\x1b", "C:\\x1b"},
      {"replacement char kept", "\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayText(c.in), c.text) << c.name;
    EXPECT_EQ(DisplayCell(c.in), c.cell) << c.name;
  }
}

// Whatever goes in, nothing a terminal acts on comes out.
TEST(DisplayTest, NoControlBytesSurviveAnyByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (int lead = 0xC2; lead <= 0xC3; ++lead) {
    for (int b = 0x80; b < 0xC0; ++b) {
      all += static_cast<char>(lead);
      all += static_cast<char>(b);
    }
  }
  for (const std::string& out : {DisplayText(all), DisplayCell(all)}) {
    for (size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      EXPECT_FALSE((c < 0x20 && c != '\t') || c == 0x7F) << "byte " << int(c) << " at " << i;
      if (c == 0xC2 && i + 1 < out.size()) {
        const auto next = static_cast<unsigned char>(out[i + 1]);
        EXPECT_FALSE(next >= 0x80 && next <= 0x9F) << "C1 at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vex::ui
