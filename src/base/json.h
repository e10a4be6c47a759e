// JSON output in the exact form the tool's files and reports use.
//
// nlohmann::ordered_json keeps members in insertion order; Write renders it
// the way the tool's readers expect: two-space indentation (or compact),
// "key": value with one space, empty objects and arrays as {} and [], and
// strings escaped with \u003c, \u003e, \u0026 for <, > and &, \u2028 and
// \u2029 escaped, other control characters, C0 and C1 (U+0080 to U+009F),
// as \u00XX (except \n \r \t), and invalid UTF-8 replaced by \ufffd.
#pragma once

#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "base/status.h"

namespace vex::base::json {

using Value = nlohmann::ordered_json;

struct WriteOptions {
  int indent = 2;           // 0 writes compact JSON without any white space
  bool escape_html = true;  // write <, > and & as \u003c, \u003e, \u0026
};

std::string Write(const Value& value, const WriteOptions& options = {});
// A JSON string literal, quotes included, with the escapes above.
std::string QuoteString(std::string_view text, bool escape_html = true);

// Parses text; the error carries the parser's own message with its position
// ("parse error at line 3, column 24: syntax error while parsing value -
// invalid string: ..."), but never the text it stopped at, which may be a
// secret from a configuration file.
Result<Value> Parse(std::string_view text);

// The JSON type of a value as a decoding error names it: "object", "array",
// "string", "bool", "null" or "number".
const char* TypeName(const Value& v);

// Looks up a member by key: an exact match first, else the first member whose
// key equals it without regard to ASCII letter case. nullptr when absent.
const Value* FindMember(const Value& object, std::string_view key);

}  // namespace vex::base::json
