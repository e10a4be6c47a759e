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

// Where a URL points, for deciding who may see credentials: the scheme and
// host in lower case (IPv6 brackets removed) and the port, the scheme's
// default (443, 80) when the URL names none.
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};
Origin URLOrigin(std::string_view url);
// Whether a redirect from `from` to `to` may carry the Authorization header:
// same scheme and port, and the same host or a subdomain of it (an IP
// address has no subdomains). A different port is another server, as curl
// holds since CVE-2022-27774.
bool AuthorizationMayFollow(std::string_view from, std::string_view to);

}  // namespace vex::registry
