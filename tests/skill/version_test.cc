#include "skill/version.h"

#include <gtest/gtest.h>

namespace vex::skill {
namespace {

struct CompareCase {
  std::string v1;
  std::string v2;
  int want;
};

TEST(CompareVersionsTest, Table) {
  const CompareCase cases[] = {
      {"1.10", "1.9", 1},
      {"v1.2.0", "1.2", 0},
      {"1.0.0-beta", "1.0.0", 0},
      {"V2", "1", -1},  // upper-case V is not dropped; the part reads as 0
      {"2", "10", -1},
      {"1.2", "1.2.0", 0},
      {"1.2.1", "1.2", 1},
      {"3-beta", "3", 0},
      {"rc1", "0", 0},
      {"07", "7", 0},
      {"", "0", 0},
      {"1..2", "1.0.2", 0},
      {" 5", "5", 0},  // leading blanks are skipped
      {"\t5", "5", 0},
      {"\n5", "0", 0},  // a line feed ends the scan
      {"+3", "3", 0},
      {"-1", "0", -1},
      {"1.-1", "1.0", -1},
      {"1_0", "0", 0},  // '_' in the digit run reads as 0
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775808", "0", 0},  // out of int64 range
      {"-9223372036854775808", "-9223372036854775807", -1},
      {"vv1", "0", 0},
      {"1.0", "0.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.v1, c.v2), c.want) << c.v1 << " vs " << c.v2;
    EXPECT_EQ(CompareVersions(c.v2, c.v1), -c.want) << c.v2 << " vs " << c.v1;
  }
}

struct LatestCase {
  std::vector<std::string> tags;
  std::string want;
};

TEST(SelectLatestVersionTest, Table) {
  const LatestCase cases[] = {
      {{}, ""},
      {{"latest"}, "latest"},
      {{"latest", "latest"}, "latest"},
      {{"1.0", "latest", "1.2", "0.9"}, "1.2"},
      {{"1.0", "v1.0"}, "1.0"},
      {{"v1.0", "1.0"}, "v1.0"},
      {{"dev", "beta"}, "dev"},
      {{"Latest", "latest"}, "Latest"},
      {{"0.1", "dev"}, "0.1"},
      {{"1.10.0", "1.9.9", "1.2"}, "1.10.0"},
      {{"2.0.0-rc1", "2.0.0"}, "2.0.0-rc1"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, "12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelectLatestVersion(c.tags), c.want);
  }
}

}  // namespace
}  // namespace vex::skill
