// Registry values as people paste them: what is taken off, what is refused.
#include "auth/registry_value.h"

#include <gtest/gtest.h>

#include <string>

namespace vex::auth {
namespace {

TEST(NormalizeRegistryTest, TakesOffHttpsAndSlashesAndRefusesTheRest) {
  const std::string kHttp =
      ": plain HTTP is not supported; registries are reached over HTTPS only (give the host, with its port "
      "if "
      "any)";
  const std::string kPath =
      ": a registry is a host name with an optional port (registry.example.com:5000), without a path; give "
      "the "
      "path as the namespace";
  const struct {
    std::string value;
    std::string want;   // the bare host, or
    std::string error;  // the whole error text
  } cases[] = {
      {"registry.example.com", "registry.example.com", ""},
      {"127.0.0.1:5000", "127.0.0.1:5000", ""},
      {"https://host:5000", "host:5000", ""},
      {"HTTPS://host:5000/", "host:5000", ""},
      {"host:5000///", "host:5000", ""},
      {"https://[::1]:5000/", "[::1]:5000", ""},
      {"http://host:5000", "", "invalid registry \"http://host:5000\"" + kHttp},
      {"Http://host/", "", "invalid registry \"Http://host/\"" + kHttp},
      {"host:5000/team", "", "invalid registry \"host:5000/team\"" + kPath},
      {"https://host/v2/team/", "", "invalid registry \"https://host/v2/team/\"" + kPath},
      {"oci://host", "",
       "invalid registry \"oci://host\": a registry is a host name with an optional port "
       "(registry.example.com:5000)"},
      {"https://", "", "invalid registry \"https://\": no host name"},
      {"/", "", "invalid registry \"/\": no host name"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeRegistry(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.value << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.value;
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.status().message(), c.error);
      EXPECT_TRUE(got.status().IsInvalid());
    }
  }
}

}  // namespace
}  // namespace vex::auth
