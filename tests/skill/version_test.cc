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
      {"1.0.0-beta", "1.0.0", -1},  // a pre-release is lower than its release
      {"V2", "1", -1},              // upper-case V is not dropped; the part reads as 0
      {"2", "10", -1},
      {"1.2", "1.2.0", 0},
      {"1.2.1", "1.2", 1},
      {"3-beta", "3", -1},
      {"rc1", "0", 0},
      {"07", "7", 0},
      {"", "0", 0},
      {"1..2", "1.0.2", 0},
      {" 5", "5", 0},  // leading blanks are skipped
      {"\t5", "5", 0},
      {"\n5", "0", 0},  // a line feed ends the scan
      {"+3", "3", -1},  // '+' starts build metadata: the core is empty
      {"-1", "0", -1},
      {"1.-1", "1.0", -1},
      {"1_0", "0", 0},  // '_' in the digit run reads as 0
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775808", "0", 0},  // out of int64 range
      // A leading '-' starts a pre-release of an empty core (no tag can start so).
      {"-9223372036854775808", "-9223372036854775807", 1},
      {"vv1", "0", 0},
      {"1.0", "0.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.v1, c.v2), c.want) << c.v1 << " vs " << c.v2;
    EXPECT_EQ(CompareVersions(c.v2, c.v1), -c.want) << c.v2 << " vs " << c.v1;
  }
}

// SemVer precedence for pre-releases and build metadata, on top of the
// numeric comparison of the core.
TEST(CompareVersionsTest, PreReleasesAndBuildMetadata) {
  const CompareCase cases[] = {
      {"2.0.0", "2.0.0-rc.1", 1},
      {"v2.0.0", "2.0.0-rc.1", 1},
      {"1.0.0", "1.0.0-beta", 1},
      {"3", "3-beta", 1},
      {"2.0.0-rc.1", "1.9.9", 1},  // the core decides first
      {"1.0.0+build.7", "1.0.0", 0},
      {"1.0.0-rc.1+b.1", "1.0.0-rc.1+b.2", 0},
      {"1.0.0+b-1", "1.0.0", 0},  // a '-' inside build metadata is no pre-release
      {"1.0.0-rc.1", "1.0.0-rc.2", -1},
      {"1.0.0-rc.2", "1.0.0-rc.11", -1},  // numeric identifiers by value
      {"1.0.0-01", "1.0.0-1", 0},
      {"1.0.0-99999999999999999999", "1.0.0-100", 1},
      {"1.0.0-1", "1.0.0-alpha", -1},        // numeric below alphanumeric
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},  // shorter list of equal identifiers is lower
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"1.0.0-Beta", "1.0.0-beta", -1},  // ASCII order
      {"1.0.0-rc-1", "1.0.0-rc", 1},     // only the first '-' separates
      {"1.0.0-", "1.0.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.v1, c.v2), c.want) << c.v1 << " vs " << c.v2;
    EXPECT_EQ(CompareVersions(c.v2, c.v1), -c.want) << c.v2 << " vs " << c.v1;
  }
  // The chain from the SemVer document, each lower than the next.
  const std::vector<std::string> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_EQ(CompareVersions(chain[i], chain[i + 1]), -1) << chain[i] << " vs " << chain[i + 1];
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
      {{"2.0.0-rc1", "2.0.0"}, "2.0.0"},
      {{"2.0.0", "2.0.0-rc.1"}, "2.0.0"},
      {{"1.9.0", "2.0.0-rc.1"}, "2.0.0-rc.1"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, "12"},
      // Signature tags and other attachments are never versions.
      {{"1.0.0", "sha256-" + std::string(64, 'f') + ".sig"}, "1.0.0"},
      {{"sha256-" + std::string(64, 'f') + ".sig", "0.1"}, "0.1"},
      {{"sha256-" + std::string(64, 'f') + ".sig"}, ""},
      {{"sha256-" + std::string(64, 'f'), "latest"}, "latest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelectLatestVersion(c.tags), c.want);
  }
}

// The version chosen for someone: releases unless the installed version is
// a pre-release itself or the repository has no release at all.
TEST(ChooseVersionTest, PreReleasesOnlyWhenAskedForByWhatIsInstalled) {
  struct Case {
    std::vector<std::string> tags;
    std::string installed, want;
  };
  const std::vector<Case> cases = {
      {{"1.0.0", "2.0.0-rc.1"}, "", "1.0.0"},
      {{"1.0.0", "2.0.0-rc.1"}, "1.0.0", "1.0.0"},
      {{"1.0.0", "2.0.0-rc.1", "2.0.0-rc.2"}, "2.0.0-rc.1", "2.0.0-rc.2"},
      {{"1.0.0-beta", "2.0.0-rc.1"}, "", "2.0.0-rc.1"},
      {{"1.0.0-beta", "1.0.0"}, "1.0.0-beta", "1.0.0"},
      {{"1.0.0", "1.1.0+build.5"}, "1.0.0", "1.1.0+build.5"},
      {{"latest", "3.0.0-alpha"}, "", "3.0.0-alpha"},
      {{"latest"}, "", "latest"},
      {{}, "", ""},
      {{"v1.2.0", "1.3.0-rc.1", "1.2.5"}, "v1.2.0", "1.2.5"},
      {{"sha256-" + std::string(64, '9') + ".sig", "1.0.0-rc.1"}, "", "1.0.0-rc.1"},
      {{"1.0.0", "sha256-" + std::string(64, '9') + ".sig"}, "1.0.0-rc.1", "1.0.0"},
      // Attachment tags are no versions, even where no release or
      // pre-release exists.
      {{"latest", "sha256-0123abcd.sig", "sha256-0123abcd.att"}, "", "latest"},
      {{"sha256-0123abcd.sig"}, "", ""},
      {{"sha256-0123abcd.sig"}, "1.0.0-rc.1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseVersion(c.tags, c.installed), c.want) << c.installed << " " << c.tags.size();
  }
}

TEST(MajorStepTest, Table) {
  struct Case {
    const char* from;
    const char* to;
    bool major;
  } cases[] = {
      {"1.4.2", "2.0.0", true},
      {"1.4.2", "1.5.0", false},
      {"1.4.2", "1.4.3", false},
      {"0.3.1", "0.4.0", true},
      {"0.3.1", "0.3.2", false},
      {"0.3.1", "1.0.0", true},
      {"v1.9.0", "2.0.0-rc.1", true},
      {"2.0.0-rc.1", "2.0.0", false},
      {"2.0.0", "1.0.0", false},
      {"1.0.0", "1.0.0", false},
      {"1", "2", true},
      {"latest", "1.0.0", true},
      {"0.0.1", "0.0.2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMajorStep(c.from, c.to), c.major) << c.from << " -> " << c.to;
}

TEST(AttachmentTagTest, SignatureAndAttachmentTagsAreNoVersions) {
  for (const char* tag : {"1.0.0", "latest", "v2", "sha256", "sha256_x", "0.1.0-sha256-1"}) {
    EXPECT_FALSE(IsAttachmentTag(tag)) << tag;
  }
  for (const char* tag :
       {"sha256-0123abcd.sig", "sha256-0123abcd.att", "sha256-0123abcd.sbom", "sha256-0123abcd"}) {
    EXPECT_TRUE(IsAttachmentTag(tag)) << tag;
  }
}

// Highest first as install and update compare them; "latest", signature
// tags and repeats are left out; equal versions keep their listed order.
TEST(VersionsHighestFirstTest, Table) {
  struct Case {
    std::vector<std::string> tags, want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"latest"}, {}},
      {{"1.0.0", "latest", "2.0.0-rc.1", "1.10.0", "1.9.2", "sha256-ab.sig", "1.0.0"},
       {"2.0.0-rc.1", "1.10.0", "1.9.2", "1.0.0"}},
      {{"v1.0", "1.0", "0.9"}, {"v1.0", "1.0", "0.9"}},
      {{"1.0", "v1.0"}, {"1.0", "v1.0"}},
      {{"2.0.0-rc.2", "2.0.0-rc.10", "2.0.0"}, {"2.0.0", "2.0.0-rc.10", "2.0.0-rc.2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionsHighestFirst(c.tags), c.want) << c.tags.size();
}

}  // namespace
}  // namespace vex::skill
