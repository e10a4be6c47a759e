// The flag parser: accepted spellings, positional arguments among flags, and
// the error texts of malformed command lines.
#include <gtest/gtest.h>

#include "cli/command.h"

namespace vex::cli {
namespace {

struct Values {
  bool quiet = false;
  bool force = false;
  std::string dir;
  int num = 0;
};

void Register(FlagSet* set, Values* v) {
  set->Bool(&v->quiet, "quiet", "q", false, "quiet");
  set->Bool(&v->force, "force", "f", false, "force");
  set->String(&v->dir, "dir", "d", "./skills", "directory");
  set->Int(&v->num, "num", "n", 3, "number");
}

struct ParseCase {
  std::vector<std::string> args;
  bool quiet;
  bool force;
  std::string dir;
  int num;
  std::vector<std::string> positional;
};

class FlagParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlagParseTest, ParsesSpellings) {
  const ParseCase& c = GetParam();
  FlagSet set;
  Values v;
  Register(&set, &v);
  std::vector<std::string> positional;
  base::Status st = set.Parse(c.args, &positional);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(v.quiet, c.quiet);
  EXPECT_EQ(v.force, c.force);
  EXPECT_EQ(v.dir, c.dir);
  EXPECT_EQ(v.num, c.num);
  EXPECT_EQ(positional, c.positional);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, FlagParseTest,
    ::testing::Values(
        ParseCase{{}, false, false, "./skills", 3, {}}, ParseCase{{"--dir", "x"}, false, false, "x", 3, {}},
        ParseCase{{"--dir=x=y"}, false, false, "x=y", 3, {}}, ParseCase{{"--dir="}, false, false, "", 3, {}},
        ParseCase{{"-d", "x"}, false, false, "x", 3, {}}, ParseCase{{"-dx"}, false, false, "x", 3, {}},
        ParseCase{{"-d=x"}, false, false, "x", 3, {}}, ParseCase{{"-qf"}, true, true, "./skills", 3, {}},
        ParseCase{{"-qfdout"}, true, true, "out", 3, {}},
        ParseCase{{"-qd", "out"}, true, false, "out", 3, {}},
        ParseCase{{"--quiet=false", "-f=true"}, false, true, "./skills", 3, {}},
        ParseCase{{"--quiet", "false"}, true, false, "./skills", 3, {"false"}},
        ParseCase{{"a", "-q", "b", "--num", "0x10", "c"}, true, false, "./skills", 16, {"a", "b", "c"}},
        ParseCase{{"-n", "-7"}, false, false, "./skills", -7, {}},
        ParseCase{{"a", "--", "-q", "--dir"}, false, false, "./skills", 3, {"a", "-q", "--dir"}},
        ParseCase{{"-", "--dir", "--"}, false, false, "--", 3, {"-"}},
        ParseCase{{"--dir", "-q"}, false, false, "-q", 3, {}}));

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

class FlagErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FlagErrorTest, ReportsLikeGoFlags) {
  FlagSet set;
  Values v;
  Register(&set, &v);
  std::vector<std::string> positional;
  base::Status st = set.Parse(GetParam().args, &positional);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FlagErrorTest,
    ::testing::Values(ErrorCase{{"--foo"}, "unknown flag: --foo"},
                      ErrorCase{{"--foo=1"}, "unknown flag: --foo"},
                      ErrorCase{{"-x"}, "unknown shorthand flag: 'x' in -x"},
                      ErrorCase{{"-qxf"}, "unknown shorthand flag: 'x' in -xf"},
                      ErrorCase{{"--dir"}, "flag needs an argument: --dir"},
                      ErrorCase{{"-d"}, "flag needs an argument: 'd' in -d"},
                      ErrorCase{{"-qd"}, "flag needs an argument: 'd' in -d"},
                      ErrorCase{{"--num", "abc"},
                                "invalid argument \"abc\" for \"-n, --num\" flag: strconv.ParseInt: parsing "
                                "\"abc\": invalid syntax"},
                      ErrorCase{{"--num=99999999999"},
                                "invalid argument \"99999999999\" for \"-n, --num\" flag: "
                                "strconv.ParseInt: parsing \"99999999999\": value out of range"},
                      ErrorCase{{"--quiet=yes"},
                                "invalid argument \"yes\" for \"-q, --quiet\" flag: strconv.ParseBool: "
                                "parsing \"yes\": invalid syntax"},
                      ErrorCase{{"---x"}, "bad flag syntax: ---x"},
                      ErrorCase{{"--=x"}, "bad flag syntax: --=x"}));

TEST(FlagSetTest, DefaultsAreStoredAndChangedTracksTheCommandLine) {
  FlagSet set;
  Values v;
  Register(&set, &v);
  EXPECT_EQ(v.dir, "./skills");
  EXPECT_EQ(v.num, 3);
  std::vector<std::string> positional;
  ASSERT_TRUE(set.Parse({"--dir", "./skills"}, &positional).ok());
  EXPECT_TRUE(set.Changed("dir"));
  EXPECT_FALSE(set.Changed("num"));
  EXPECT_FALSE(set.Changed("missing"));
}

TEST(FlagSetTest, UsagesAlignSortAndShowNonZeroDefaults) {
  FlagSet set;
  bool b1 = false, b2 = false;
  std::string s1, s2;
  int n = 0;
  set.String(&s1, "namespace", "", "", "registry namespace");
  set.Bool(&b1, "quiet", "q", false, "suppress output");
  set.String(&s2, "dir", "d", "./a \"b\"", "target");
  set.Int(&n, "limit", "", 5, "how many");
  set.Bool(&b2, "all", "", true, "everything");
  set.Bool(&b2, "secret", "", false, "hidden one");
  set.mutable_flags().back().hidden = true;
  EXPECT_EQ(set.FlagUsages(),
            "      --all                everything (default true)\n"
            "  -d, --dir string         target (default \"./a \\\"b\\\"\")\n"
            "      --limit int          how many (default 5)\n"
            "      --namespace string   registry namespace\n"
            "  -q, --quiet              suppress output\n");
}

TEST(FlagSetTest, BackQuotedWordNamesTheValue) {
  FlagSet set;
  std::string s;
  set.String(&s, "output", "o", "", "output `format`: table or json\nsecond line");
  EXPECT_EQ(set.FlagUsages(),
            "  -o, --output format   output format: table or json\n"
            "                        second line\n");
}

}  // namespace
}  // namespace vex::cli
