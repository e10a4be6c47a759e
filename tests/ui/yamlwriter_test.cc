#include "ui/yamlwriter.h"

#include <gtest/gtest.h>

namespace vex::ui {
namespace {

TEST(YamlScalarTest, QuotesExactlyWhenPlainWouldNotReadBackAsTheString) {
  const std::pair<std::string, std::string> cases[] = {
      // Plain: reads back as the same string.
      {"my-skill", "my-skill"},
      {"1.2.0", "1.2.0"},
      {"v1.0", "v1.0"},
      {"sha256:abc", "sha256:abc"},
      {"registry.example.com&x", "registry.example.com&x"},
      {"skills/my-skill", "skills/my-skill"},
      {"caf\xc3\xa9 \xe6\x8a\x80", "caf\xc3\xa9 \xe6\x8a\x80"},
      {"it's", "it's"},
      {"x]", "x]"},
      {"a:b", "a:b"},
      {"<<", "<<"},
      {"1e400", "1e400"},  // overflows a float, so stays a string
      {"2025-13-01", "2025-13-01"},
      // Double quotes: another type when plain.
      {"", "\"\""},
      {"1.0", "\"1.0\""},
      {"2", "\"2\""},
      {"-3", "\"-3\""},
      {"+1", "\"+1\""},
      {"007", "\"007\""},
      {"08", "\"08\""},
      {"1_000", "\"1_000\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"0b101", "\"0b101\""},
      {"1e3", "\"1e3\""},
      {".5", "\".5\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"99999999999999999999", "\"99999999999999999999\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"yes", "\"yes\""},
      {"N", "\"N\""},
      {"off", "\"off\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"12:30", "\"12:30\""},
      {"2025-03-01T09:15:42Z", "\"2025-03-01T09:15:42Z\""},
      {"2025-03-01t09:15:42.123+02:00", "\"2025-03-01t09:15:42.123+02:00\""},
      {"2025-3-1 9:5:2", "\"2025-3-1 9:5:2\""},
      {"2024-02-29", "\"2024-02-29\""},
      // Single quotes: a string, but not a valid plain scalar.
      {"&anchor", "'&anchor'"},
      {"*alias", "'*alias'"},
      {"- x", "'- x'"},
      {"-", "'-'"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"'q", "'''q'"},
      {"---", "'---'"},
      {"[x]", "'[x]'"},
      {"@x", "'@x'"},
      {"2023-02-29", "2023-02-29"},  // not a date (no such day), and plain is fine
      // Double quotes with escapes: characters a plain or single-quoted scalar cannot hold.
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bell\x07", "\"bell\\a\""},
      {"q\"\\\x01", "\"q\\\"\\\\\\x01\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(YamlScalar(in), want) << in;
}

TEST(YamlScalarTest, InvalidUtf8IsBinary) { EXPECT_EQ(YamlScalar("\xff"), "!!binary /w=="); }

TEST(YamlSequenceTest, MappingsLineUpAfterTheDash) {
  std::vector<YamlMapping> items = {
      {{"name", "a"}, {"version", "1.0"}},
      {{"name", "b"}, {"digest", ""}},
  };
  EXPECT_EQ(YamlSequenceOfMappings(items),
            "- name: a\n"
            "  version: \"1.0\"\n"
            "- name: b\n"
            "  digest: \"\"\n");
  EXPECT_EQ(YamlSequenceOfMappings({}), "[]\n");
}

// A boolean is written plain; the same text as a string is quoted, so that
// it reads back as a string.
TEST(YamlSequenceTest, BooleansArePlainAndStringsLikeThemQuoted) {
  std::vector<YamlMapping> items = {{{"name", "true"}, YamlField::Bool("pinned", true)},
                                    {YamlField::Bool("pinned", false)}};
  EXPECT_EQ(YamlSequenceOfMappings(items),
            "- name: \"true\"\n"
            "  pinned: true\n"
            "- pinned: false\n");
}

// Nested documents in the same layout: a mapping in a sequence starts on
// the dash's line, a sequence under a key at the key's column, a mapping
// under a key one step in; scalars of every JSON type.
TEST(YamlDocumentTest, NestedCollectionsInBlockStyle) {
  base::json::Value doc = base::json::Value::object();
  doc["name"] = "hello";
  doc["count"] = 3;
  doc["pinned"] = false;
  doc["tag"] = nullptr;
  doc["version"] = "1.0";
  doc["versions"] = base::json::Value::array();
  doc["versions"].push_back({{"version", "2.0.0-rc.1"}, {"prerelease", true}});
  doc["versions"].push_back({{"version", "1.2.0"}, {"prerelease", false}});
  doc["files"] = {{"count", 2}, {"names", {"a", "b: c"}}};
  doc["empty"] = base::json::Value::array();
  doc["none"] = base::json::Value::object();
  doc["grid"] = {{1, 2}, base::json::Value::array()};
  EXPECT_EQ(YamlDocument(doc),
            "name: hello\n"
            "count: 3\n"
            "pinned: false\n"
            "tag: null\n"
            "version: \"1.0\"\n"
            "versions:\n"
            "- version: 2.0.0-rc.1\n"
            "  prerelease: true\n"
            "- version: 1.2.0\n"
            "  prerelease: false\n"
            "files:\n"
            "  count: 2\n"
            "  names:\n"
            "  - a\n"
            "  - 'b: c'\n"
            "empty: []\n"
            "none: {}\n"
            "grid:\n"
            "- - 1\n"
            "  - 2\n"
            "- []\n");
  EXPECT_EQ(YamlDocument(base::json::Value::array()), "[]\n");
  EXPECT_EQ(YamlDocument(base::json::Value::array({base::json::Value::object()})), "- {}\n");
}

}  // namespace
}  // namespace vex::ui
