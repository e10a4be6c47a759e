// Proxy selection for the registry client: which forward proxy, if any,
// carries a request to an https URL, from the conventional environment
// variables. Choosing here rather than inside libcurl means the transport
// knows the proxy it used, so its errors can name the proxy ("proxyconnect
// tcp: ...") instead of the registry it never reached.
//
// The variables, each taken when set and not empty:
//   https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY   the proxy URL
//   no_proxy, NO_PROXY                                    hosts reached directly
// A proxy URL without a scheme is http://; without a port it is 80 for
// http://, 443 for https:// and 1080 for the SOCKS schemes. It may carry a
// user name and password (percent-encoded), which are never part of any
// text this module returns other than ProxyChoice::url.
//
// A no-proxy list is separated by commas or white space; an entry is "*"
// (every host), a host name ("example.com": that host and its subdomains;
// a leading "." or "*." is ignored), an IP address, or a CIDR range
// ("10.0.0.0/8"); a host name or IP address may carry a port
// ("registry.example.com:5000", "[::1]:5000"), and then matches only that
// port. Loopback hosts (localhost, 127.0.0.0/8, ::1) never use a proxy.
//
// Pure functions of their arguments (and of the environment for
// ProxyFromEnvironment, which only reads it); thread-safe as getenv is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::registry {

struct ProxyChoice {
  std::string scheme;    // "http", "https", "socks4", "socks4a", "socks5" or "socks5h"
  std::string url;       // for libcurl: scheme, credentials as given, host and explicit port
  std::string address;   // "host:port" (IPv6 in brackets) for messages; never the credentials
  std::string hostname;  // the proxy's host alone, for "lookup <host>" messages
  std::string variable;  // the environment variable it came from
  // The password, as written in the URL and percent-decoded; empty when none.
  std::string password_as_written, password;

  // An HTTP or HTTPS proxy, reached with CONNECT (the others speak SOCKS).
  bool IsHTTP() const { return scheme == "http" || scheme == "https"; }
  // `text` with every occurrence of the password replaced by "***", for
  // texts that come from elsewhere (libcurl) and might quote the proxy URL.
  std::string Scrub(std::string text) const;
};

// Reads an environment variable; nullptr when unset.
using EnvReader = std::function<const char*(const char*)>;

// The proxy for `url` (an https URL), or nullopt when the request goes
// directly. A proxy variable that cannot be parsed yields an error that
// names the variable but not its value (it may hold a password).
base::Result<std::optional<ProxyChoice>> ProxyFromEnvironment(std::string_view url, const EnvReader& getenv);
base::Result<std::optional<ProxyChoice>> ProxyFromEnvironment(std::string_view url);

// Parses a proxy URL as the variables give it; `variable` names it in errors.
base::Result<ProxyChoice> ParseProxyURL(std::string_view value, std::string_view variable);

// "host:port" that a CONNECT for `url` asks for (port 443 when it names none).
std::string TunnelTarget(std::string_view url);

// True when a no-proxy list sends `hostname` (lower case, no brackets) on
// `port` directly.
bool NoProxyMatches(std::string_view list, std::string_view hostname, std::string_view port);

// True for localhost, 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool IsLoopbackHost(std::string_view hostname);

}  // namespace vex::registry
