// YAML output for reports: a block sequence of flat mappings whose values are
// strings (or booleans), in the layout
//   - key: value
//     key: value
// A value is written plain when a YAML reader would read it back as the same
// string, and quoted when it would otherwise read as a number, boolean, null
// or timestamp or would not parse as a plain scalar at all (single quotes
// when they suffice, double quotes with escapes otherwise). Text that is not
// valid UTF-8 is written as !!binary base64.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vex::ui {

// One key of a mapping: a string value, or a boolean written as true/false.
struct YamlField {
  std::string key;
  std::string value;
  bool is_bool = false;  // value is "true" or "false", written plain
  static YamlField Bool(std::string key, bool b) { return {std::move(key), b ? "true" : "false", true}; }
};
using YamlMapping = std::vector<YamlField>;

// The whole document, with a final line break; "[]\n" for no items.
std::string YamlSequenceOfMappings(const std::vector<YamlMapping>& items);

// Any JSON value as one YAML document in block style, in the same layout:
// mappings as "key: value" lines, sequences as "- " items, a mapping inside
// a sequence starting on the dash's line, nested collections indented two
// spaces; strings as YamlScalar writes them, numbers, booleans and null
// plain; empty collections as {} and []. Members keep their order.
std::string YamlDocument(const base::json::Value& value);

// One string value as it appears after "key: ".
std::string YamlScalar(std::string_view value);

// True when `value`, written plain, would read back as something other than a
// string (null, boolean, integer, float, timestamp, merge key), including the
// YAML 1.1 forms (yes/no/on/off, base-60 numbers) that older readers accept.
bool YamlPlainIsNonString(std::string_view value);

}  // namespace vex::ui
