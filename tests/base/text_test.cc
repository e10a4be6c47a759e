#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace vex::base {
namespace {

TEST(QuoteTest, EscapesLikeTheToolsMessages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\x7f", "\"\\x7f\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(ByteLimitTextTest, WholeUnitsOrBytes) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {int64_t{1} << 30, "1 GiB"},      {16 << 20, "16 MiB"}, {1 << 20, "1 MiB"}, {64 << 10, "64 KiB"},
      {(1 << 20) + 1, "1048577 bytes"}, {1000, "1000 bytes"}, {0, "0 bytes"}};
  for (const Case& c : cases) EXPECT_EQ(ByteLimitText(c.bytes), c.text) << c.bytes;
}

TEST(DecodeRuneTest, InvalidBytesCountOneEach) {
  EXPECT_EQ(DecodeRune("\xe2\x82\xac", 0).length, 3u);
  EXPECT_EQ(DecodeRune("\xe2\x82", 0).length, 1u);
  EXPECT_EQ(DecodeRune("\xe2\x82", 0).rune, kInvalidRune);
  EXPECT_EQ(DecodeRune("\xc0\xaf", 0).length, 1u);  // overlong
}

TEST(JsonWriteTest, IndentedOrderedAndEscaped) {
  json::Value v = json::Value::object();
  v["z"] = "<a & b>";
  v["a"] = json::Value::array();
  v["n"] = 5;
  v["o"] = json::Value::object();
  v["list"] = {"x", true, nullptr};
  EXPECT_EQ(json::Write(v),
            "{\n  \"z\": \"\\u003ca \\u0026 b\\u003e\",\n  \"a\": [],\n  \"n\": 5,\n  \"o\": {},\n"
            "  \"list\": [\n    \"x\",\n    true,\n    null\n  ]\n}");
  EXPECT_EQ(json::Write(v, {.indent = 0}),
            "{\"z\":\"\\u003ca \\u0026 b\\u003e\",\"a\":[],\"n\":5,\"o\":{},\"list\":[\"x\",true,null]}");
}

TEST(JsonWriteTest, ControlAndInvalidUtf8) {
  EXPECT_EQ(json::QuoteString(std::string("\x01\n\xff\xe2\x80\xa8", 6)), "\"\\u0001\\n\\ufffd\\u2028\"");
  EXPECT_EQ(json::QuoteString("<", false), "\"<\"");
  // C1 controls, U+0080 to U+009F, as escapes; U+00A0 and U+2027 are text.
  EXPECT_EQ(json::QuoteString("\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0\xe2\x80\xa7\xe2\x80\xa9"),
            "\"\\u0080\\u009b\\u009f\xc2\xa0\xe2\x80\xa7\\u2029\"");
}

TEST(JsonFindMemberTest, ExactThenCaseInsensitive) {
  auto v = json::Parse(R"({"Name":"a","name":"b","Other":1})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*json::FindMember(*v, "name"), "b");
  EXPECT_EQ(*json::FindMember(*v, "other"), 1);
  EXPECT_EQ(json::FindMember(*v, "missing"), nullptr);
  EXPECT_FALSE(json::Parse("{").ok());
}

// A parse error names where and why, never the text it stopped at: in a
// configuration file that text is a password.
TEST(JsonParseTest, ErrorsNamePositionAndReasonButNoText) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"password\": \"S3cretPassw0rd\\q\"}",
       "parse error at line 1, column 30: syntax error while parsing value - invalid string: forbidden "
       "character after backslash"},
      {"{\n \"password\": \"S3cret\nPassw0rd\"}",
       "parse error at line 3, column 0: syntax error while parsing value - invalid string: control "
       "character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\"a\": S3cretPassw0rd}",
       "parse error at line 1, column 7: syntax error while parsing value - invalid literal"},
      {"{\"a\": 1,}",
       "parse error at line 1, column 9: syntax error while parsing object key - unexpected '}'; expected "
       "string literal"},
      {"{\"S3cretPassw0rd'; last read: 'x\\q\"}",
       "parse error at line 1, column 34: syntax error while parsing object key - invalid string: forbidden "
       "character after backslash; expected string literal"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.status().message(), c.want) << c.text;
    EXPECT_EQ(v.status().message().find("S3cret"), std::string::npos);
  }
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Digest("{}"), "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Base64Encode("{}"), "e30=");
  EXPECT_EQ(Base64Encode("user:pass"), "dXNlcjpwYXNz");
}

// Decoding takes exactly the texts Base64Encode writes: one encoding per
// byte string, so a signature cannot be written two ways.
TEST(Base64Test, DecodeTakesOnlyTheOneEncoding) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    std::string decoded;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), &decoded)) << n;
    EXPECT_EQ(decoded, bytes);
    bytes.push_back(static_cast<char>(n * 37));
  }
  for (const char* bad : {"abc", "ab=c", "a===", "====", "YQ=", "YR==", "YWI=YWI=", " YQ==", "YQ==\n", "Y-E=",
                          "YWJ="}) {
    std::string decoded;
    EXPECT_FALSE(Base64Decode(bad, &decoded)) << bad;
  }
}

}  // namespace
}  // namespace vex::base
