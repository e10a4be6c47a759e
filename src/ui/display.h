// Untrusted text on a terminal.
//
// Values that come from a registry (error documents, tags), the lock file,
// the configuration file or a skill's files may hold control characters that
// a terminal acts on: cursor movement, line erasure, OSC 52 clipboard writes,
// window titles. Before such text reaches standard output or standard error
// outside a JSON or YAML document, it passes through DisplayText, which shows
// those characters instead of sending them:
//
//   C0 controls other than tab, and DEL    \x1b, \x0a, \x7f
//   C1 controls U+0080..U+009F (as UTF-8)  \u009b
//   a byte that is not part of valid UTF-8 \xff (a lone 0x9b is CSI to an
//                                          8-bit terminal)
//
// Everything else, tab and printable UTF-8 included, is kept as it is; a
// backslash is not doubled, so the result is for reading, not for parsing.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vex::ui {

// text with the characters above escaped; a line break is escaped too, so
// the result always stays on one line.
std::string DisplayText(std::string_view text);

// The same for one cell of an aligned table, where a tab would start a new
// column: tab is escaped as \x09 as well.
std::string DisplayCell(std::string_view text);

}  // namespace vex::ui
