// Small text helpers shared by every module: printf-style formatting,
// Go-style quoting (the %q of the tool's messages), UTF-8 decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vex::base {

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Double-quoted text with escapes, as the tool's %q: \" \\ \a \b \f \n \r \t
// \v, other control bytes as \xNN, invalid UTF-8 bytes as \xNN, non-printable
// code points as \uNNNN; printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

// Decodes one UTF-8 code point starting at text[pos]. Each byte of an invalid
// or truncated sequence decodes as one code point of its own: returns
// kInvalidRune with length 1.
inline constexpr char32_t kInvalidRune = 0xFFFD;
struct DecodedRune {
  char32_t rune;
  size_t length;
};
DecodedRune DecodeRune(std::string_view text, size_t pos);
// Whether text is well-formed UTF-8.
bool IsValidUTF8(std::string_view text);
// The number of code points in text, each invalid byte counting as one.
size_t CountRunes(std::string_view text);

std::string TrimRightSpace(std::string_view text);
std::string TrimSpace(std::string_view text);
std::string ToLowerASCII(std::string_view text);
std::vector<std::string> Split(std::string_view text, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The length of a leading "<scheme>://" (RFC 3986 scheme characters), or 0.
size_t SchemePrefixLength(std::string_view text);

// A byte count as a limit reads in a message: "1 GiB", "16 MiB", "64 KiB"
// when it is a whole number of them, else "1000 bytes".
std::string ByteLimitText(int64_t bytes);

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
// The value (0 to 63) of a character of the standard base64 alphabet; -1
// for any other character, '=' included.
int Base64Digit(char c);
// The bytes of standard-alphabet, padded base64 (RFC 4648, section 4), the
// form Base64Encode writes; false for anything else (a missing or misplaced
// '=', a character outside the alphabet, white space, bits left over).
bool Base64Decode(std::string_view text, std::string* out);

}  // namespace vex::base
