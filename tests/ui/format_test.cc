// The four formatters against their tables.
#include "ui/format.h"

#include <gtest/gtest.h>

namespace vex::ui {
namespace {

TEST(FormatSizeTest, Table) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5242880, "5.0 MB"},
      {int64_t{1} << 30, "1.0 GB"},
      {(int64_t{1} << 40) - 1, "1024.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{1} << 50, "1024.0 TB"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatSize(in), want) << in;
}

TEST(FormatDigestTest, Table) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"sha256:0123456789a", "sha256:0123456789a"},                // 18 bytes
      {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},              // 19 bytes
      {"abcdefghijklmnopqrst", "abcdefghijklmnop..."},             // 20 bytes, no colon
      {"longalgorithmname:1234567", "longalgorithmname:1234567"},  // 7 after the colon
      {"longalgorithmname:12345678", "longalgorithmname:1234567..."},
      {"sha256:" + hex, "sha256:0123456..."},
      {"a:b:cdefghijklmnopqrstu", "a:b:cdefg..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatDigest(in), want) << in;
}

TEST(FormatDurationTest, Table) {
  using std::chrono::nanoseconds;
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0ms"},
      {-5'000'000, "-5ms"},
      {12'400'000, "12ms"},
      {999'999'999, "1000ms"},
      {1'000'000'000, "1.0s"},
      {12'340'000'000, "12.3s"},
      {59'960'000'000, "60.0s"},
      {60'000'000'000, "1m"},
      {61'000'000'000, "1m1s"},
      {125'000'000'000, "2m5s"},
      {125'900'000'000, "2m5s"},
      {3'600'000'000'000, "60m"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatDuration(nanoseconds(in)), want) << in;
}

TEST(FormatRefTest, NamespaceIsOptional) {
  EXPECT_EQ(FormatRef("reg.example.com", "team", "skill", "1.0.0"), "reg.example.com/team/skill:1.0.0");
  EXPECT_EQ(FormatRef("r", "", "n", "v"), "r/n:v");
}

}  // namespace
}  // namespace vex::ui
