// The registry endpoint as people paste it. A registry is a host name or
// address with an optional port ("registry.example.com",
// "127.0.0.1:5000"), reached over HTTPS; an "https://" in front and slashes
// behind, as a browser's address bar shows it, are taken off. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::auth {

// The bare "host[:port]" of a registry value from a flag, the environment,
// the configuration file or a reference. Errors (kind kInvalid):
//   invalid registry "http://...": plain HTTP is not supported; ...
//   invalid registry "...": a registry is a host name with an optional port ...
base::Result<std::string> NormalizeRegistry(std::string_view value);

}  // namespace vex::auth
