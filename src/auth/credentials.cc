#include "auth/credentials.h"

#include "auth/registry_value.h"
#include "base/strings.h"

namespace vex::auth {

namespace {

// The form two registries are compared in: the host in lower case, the
// default HTTPS port left off.
std::string comparable(std::string_view registry) {
  std::string out = base::ToLowerASCII(registry);
  if (out.ends_with(":443") && out.size() > 4) out.resize(out.size() - 4);
  return out;
}

bool fromConfig(const std::string& source) { return source.starts_with("config"); }

}  // namespace

bool SameRegistry(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && comparable(a) == comparable(b);
}

CredentialScope CredentialScope::Of(const ParamResolver& resolver, const ResolvedParams& params,
                                    const SourceMap& sources) {
  CredentialScope scope;
  auto configured = NormalizeRegistry(params.registry);
  if (configured.ok()) scope.registry_ = *configured;
  scope.instance_ = resolver.instance_name();
  auto instance_registry = NormalizeRegistry(resolver.getConfigField("registry"));
  if (instance_registry.ok()) scope.instance_registry_ = *instance_registry;
  scope.given_ = {params.username, params.password};
  auto source_of = [&](const char* key) {
    auto it = sources.find(key);
    return it == sources.end() ? std::string() : it->second;
  };
  scope.username_source_ = source_of("username");
  scope.password_source_ = source_of("password");
  return scope;
}

bool CredentialScope::allowed(const std::string& source, std::string_view registry) const {
  return SameRegistry(registry, fromConfig(source) ? instance_registry_ : registry_);
}

Credentials CredentialScope::For(std::string_view registry) const {
  const bool user_ok = given_.username.empty() || allowed(username_source_, registry);
  const bool password_ok = given_.password.empty() || allowed(password_source_, registry);
  if (!user_ok || !password_ok) return {};
  return given_;
}

std::string CredentialScope::Withheld(std::string_view registry, std::string_view naming) const {
  if (given_.username.empty() && given_.password.empty()) return "";
  const bool user_ok = given_.username.empty() || allowed(username_source_, registry);
  const bool password_ok = given_.password.empty() || allowed(password_source_, registry);
  if (user_ok && password_ok) return "";
  const std::string asked = base::Quote(registry);
  // The registry is the configured one: what stops them is an instance's
  // credentials meant for its own registry.
  if (SameRegistry(registry, registry_)) {
    if (instance_registry_.empty()) {
      return base::Sprintf(
          "the credentials of config instance %s are sent only to its registry, and it names none; give the "
          "credentials for %s with --username and --password, or REGISTRY_USERNAME and REGISTRY_PASSWORD",
          base::Quote(instance_).c_str(), asked.c_str());
    }
    return base::Sprintf(
        "the credentials of config instance %s are sent only to its registry %s; give the credentials for %s "
        "with --username and --password, or REGISTRY_USERNAME and REGISTRY_PASSWORD",
        base::Quote(instance_).c_str(), base::Quote(instance_registry_).c_str(), asked.c_str());
  }
  const std::string how(naming);
  if (registry_.empty()) {
    return base::Sprintf(
        "credentials are sent only to the configured registry, and none is configured; to send them to %s, "
        "name it with %s",
        asked.c_str(), how.c_str());
  }
  return base::Sprintf(
      "credentials are sent only to the configured registry %s; to send them to %s, name it with %s",
      base::Quote(registry_).c_str(), asked.c_str(), how.c_str());
}

}  // namespace vex::auth
