#include "auth/registry_value.h"

#include "base/strings.h"

namespace vex::auth {

namespace {

base::Status Refused(std::string_view value, std::string_view why) {
  return base::Status::Invalid("invalid registry " + base::Quote(value) + ": " + std::string(why));
}

}  // namespace

base::Result<std::string> NormalizeRegistry(std::string_view value) {
  std::string_view host = value;
  const size_t prefix = base::SchemePrefixLength(value);
  const std::string scheme = prefix > 0 ? base::ToLowerASCII(value.substr(0, prefix - 3)) : "";
  if (scheme == "http") {
    return Refused(value,
                   "plain HTTP is not supported; registries are reached over HTTPS only "
                   "(give the host, with its port if any)");
  }
  if (!scheme.empty() && scheme != "https") {
    return Refused(value, "a registry is a host name with an optional port (registry.example.com:5000)");
  }
  host.remove_prefix(prefix);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (host.find('/') != std::string_view::npos) {
    return Refused(value,
                   "a registry is a host name with an optional port (registry.example.com:5000), "
                   "without a path; give the path as the namespace");
  }
  if (host.empty()) return Refused(value, "no host name");
  return std::string(host);
}

}  // namespace vex::auth
