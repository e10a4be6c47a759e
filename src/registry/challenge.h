// Parsers for the header values of the distribution protocol: the
// WWW-Authenticate challenges, Bearer scope sets and the Link header of a
// paged tag list. Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vex::registry {

// One challenge of a WWW-Authenticate header: the scheme in lower case and
// its auth-params (names in lower case, quoted values unescaped).
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
};

// Parses a header value that may hold several challenges separated by
// commas ("Bearer realm=\"a,b\",scope=\"x\", Basic realm=\"r\""). Commas
// inside quoted strings belong to the value. A malformed tail ends the list.
std::vector<Challenge> ParseChallenges(std::string_view header);

// Merges scopes "type:name:actions" into one entry per resource with the
// actions deduplicated and sorted ("*" absorbs the others); entries that do
// not have that shape are kept as they are. The result is sorted.
std::vector<std::string> NormalizeScopes(const std::vector<std::string>& scopes);

// The target of a Link header ("<url>; rel=\"next\""), not yet resolved.
// Errors: "invalid next link %q: missing '<'" and "... missing '>'".
base::Result<std::string> ParseNextLink(std::string_view link);

}  // namespace vex::registry
