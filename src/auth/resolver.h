// Resolution of the four registry parameters: command-line flag, then
// environment variable, then the current instance of the configuration file.
//
// A ParamResolver holds the configuration file as loaded when it was built;
// it never reloads or writes it. One resolver per command, used on the
// command's thread. The hint printers write to standard error unless given a
// stream.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "auth/config.h"
#include "base/status.h"

namespace vex::auth {

inline constexpr char kEnvRegistry[] = "VEX_SKILL_REGISTRY";
inline constexpr char kEnvNamespace[] = "VEX_SKILL_NAMESPACE";
inline constexpr char kEnvUsername[] = "REGISTRY_USERNAME";
inline constexpr char kEnvPassword[] = "REGISTRY_PASSWORD";

// The outcome for one command; an empty field means no source supplied it.
struct ResolvedParams {
  std::string registry;
  std::string namespace_;  // "namespace" is a keyword
  std::string username;
  std::string password;
};

// Parameter key ("registry", "namespace", "username", "password") -> source
// description ("command line flag", "environment variable X",
// "config instance \"name\""). A key is present only when its value was found.
using SourceMap = std::map<std::string, std::string>;

// One parameter's value and where it came from; both empty when unresolved.
struct ResolvedParam {
  std::string value;
  std::string source;
};

class ParamResolver {
 public:
  ParamResolver(MultiInstanceConfig multi_config, std::string instance_name);

  // Flag, then environment variable `env_var` (when named), then the current
  // instance's `field` (when named). Empty values count as absent.
  ResolvedParam ResolveParam(std::string_view flag_value, std::string_view env_var,
                             std::string_view field) const;
  // All four, in the order registry, namespace, username, password.
  std::pair<ResolvedParams, SourceMap> ResolveAll(std::string_view registry, std::string_view ns,
                                                  std::string_view username, std::string_view password) const;
  // The current instance's value of "registry", "namespace", "username" or
  // "password"; empty when there is no usable current instance.
  std::string getConfigField(std::string_view field) const;

  const std::string& instance_name() const { return instance_name_; }

 private:
  MultiInstanceConfig multi_config_;
  std::string instance_name_;
};

// Loads the configuration file; "failed to load config: ..." on failure.
base::Result<ParamResolver> NewParamResolver();

// Writes "Using <key> \"<shown>\" from <source>\n" when `source` begins with
// "config"; nothing otherwise.
void PrintResolveHint(std::string_view key, std::string_view shown, std::string_view source);
void PrintResolveHint(std::ostream& out, std::string_view key, std::string_view shown,
                      std::string_view source);
// A hint for each non-empty parameter taken from the file: registry and
// namespace as they are, the username through MaskCredential, the password
// always as "****".
void PrintAllHints(const ResolvedParams& params, const SourceMap& sources);
void PrintAllHints(std::ostream& out, const ResolvedParams& params, const SourceMap& sources);

// Longer than four bytes: the first four bytes and "****"; else "****".
std::string MaskCredential(std::string_view text);

}  // namespace vex::auth
