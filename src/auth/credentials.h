// Which credentials go to which registry: the one rule every command that
// talks to a registry asks before it sends a user name and password.
//
// The configured registry is the one a command's flag, an argument's
// reference, VEX_SKILL_REGISTRY or the configuration file's current
// instance names (whatever the parameter resolution settled). Then:
//   - a user name or password from the configuration file goes only to the
//     registry of the instance it belongs to (an instance that names no
//     registry sends its credentials nowhere);
//   - one from a flag or the environment goes only to the configured
//     registry;
//   - any other registry (one only a lock file names) gets none.
// The two go together or not at all. Registries are compared as bare
// "host[:port]" (NormalizeRegistry), the host without regard to letter case
// and ":443" the same as no port. A value type, safe to share between
// threads once made.
#pragma once

#include <string>
#include <string_view>

#include "auth/resolver.h"

namespace vex::auth {

struct Credentials {
  std::string username;
  std::string password;
};

// Whether a and b (bare "host[:port]" forms) name the same HTTPS endpoint.
bool SameRegistry(std::string_view a, std::string_view b);

class CredentialScope {
 public:
  // From a resolution (its registry normalized or empty) and its sources;
  // `resolver` tells the current instance's name and registry.
  static CredentialScope Of(const ParamResolver& resolver, const ResolvedParams& params,
                            const SourceMap& sources);

  // The configured registry; empty when none is.
  const std::string& registry() const { return registry_; }
  // What `registry` gets: the resolved user name and password, or nothing.
  Credentials For(std::string_view registry) const;
  // Why credentials that were given do not go to `registry`, and what to do
  // about it, as a phrase; empty when they go there (or none were given).
  // `naming` lists the ways the command has to name a registry
  // ("--registry, VEX_SKILL_REGISTRY or the configuration file's current
  // instance"). Either
  //   the credentials of config instance "w" are sent only to its registry
  //   "a"; give the credentials for "b" with --username and --password, or
  //   REGISTRY_USERNAME and REGISTRY_PASSWORD
  // or
  //   credentials are sent only to the configured registry "a" (or ", and
  //   none is configured"); to send them to "b", name it with <naming>
  std::string Withheld(std::string_view registry, std::string_view naming) const;

 private:
  // Whether the value whose source is `source` may go to `registry`.
  bool allowed(const std::string& source, std::string_view registry) const;

  std::string registry_;           // configured, normalized
  std::string instance_;           // the current instance's name
  std::string instance_registry_;  // its registry, normalized; empty when it names none (or one not usable)
  Credentials given_;
  std::string username_source_, password_source_;
};

}  // namespace vex::auth
