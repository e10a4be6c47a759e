// URL helpers for the registry client: host extraction, resolution of
// relative references (Location, Link) and query encoding. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace vex::registry {

// "host" or "host:port" of an absolute URL, as written in it (no userinfo).
std::string URLHost(std::string_view url);
// The host without the port, lower-cased, brackets of an IPv6 literal removed.
std::string URLHostname(std::string_view url);
// Resolves ref (absolute, or relative such as "/v2/..." or "?x") against base.
base::Result<std::string> ResolveURL(std::string_view base, std::string_view ref);
// Appends "key=value" (escaped) with '?' or '&' as the URL needs.
std::string AppendQuery(std::string_view url, std::string_view key, std::string_view value);
// application/x-www-form-urlencoded escaping: space as '+', reserved bytes as %XX.
std::string QueryEscape(std::string_view s);
// Percent-decoding of a query component ('+' as space); bad escapes kept as written.
std::string QueryUnescape(std::string_view s);
// The URL with the password of its user part, if any, written as "***", so
// that error texts never show it.
std::string RedactURL(std::string_view url);
// True when host equals domain or is a subdomain of it.
bool IsDomainOrSubdomain(std::string_view host, std::string_view domain);

}  // namespace vex::registry
