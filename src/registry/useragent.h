// The registry connection of the tool: the User-Agent it names itself with,
// and authenticated repository handles on <registry>/<namespace>/<name>.
//
// Every request made through a handle carries the User-Agent (token requests
// and repeats included); the credential goes only to the registry's own host.
// All functions are thread-safe; BuildUserAgent reads the environment on
// each call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "registry/catalog.h"
#include "registry/http_client.h"
#include "registry/repository.h"

namespace vex::registry {

// Extra text put before the tool's own token, sent exactly as given.
inline constexpr const char* kUserAgentEnv = "VELMORA_CLOUD_VEX_SKILL_USER_AGENT";
// The command prefix; also names the tool in the User-Agent once sanitised.
inline constexpr const char* kCompatModeEnv = "VELMORA_CLOUD_VEX_SKILL_COMPAT_MODE";

// "vex-skill/<version>" ("dev" for an empty version), preceded by the
// user's User-Agent text or the sanitised command prefix and one space.
std::string BuildUserAgent(std::string_view version);

// Reduces text to one HTTP product token: runs of anything that is not a
// token character become one "-", leading and trailing ones vanish.
std::string sanitizeUAToken(std::string_view text);

// The token characters of HTTP: ASCII letters, digits and !#$%&'*+-.^_`|~.
bool isTChar(unsigned char c);

// An HTTP client over `base` (its retry policy) that sends `user_agent` as the
// only User-Agent of every request and leaves the caller's request as it was.
// A User-Agent with characters HTTP forbids fails each request before it is
// sent, naming the header.
std::unique_ptr<HttpClient> NewHTTPClientWithUA(HttpClientOptions base, std::string user_agent);

// Opens a handle on <registry>/<namespace>/<name> with a fixed credential
// bound to the registry host (Docker Hub's "docker.io" is addressed, and so
// credited, as "registry-1.docker.io"). Sends nothing. A bad reference fails
// with "failed to create repository: invalid reference: invalid registry %q"
// or "...: invalid repository %q".
base::Result<std::unique_ptr<Repository>> NewAuthenticatedRepo(const std::string& registry,
                                                               const std::string& ns, const std::string& name,
                                                               const std::string& username,
                                                               const std::string& password,
                                                               const std::string& cli_version);

// Opens a catalog handle on the repositories below <registry>/<namespace>,
// with the same credential binding. Sends nothing. A bad registry or
// namespace fails as NewAuthenticatedRepo does: "failed to create
// repository: invalid reference: ...".
base::Result<std::unique_ptr<Catalog>> NewAuthenticatedCatalog(const std::string& registry,
                                                               const std::string& ns,
                                                               const std::string& username,
                                                               const std::string& password,
                                                               const std::string& cli_version);

}  // namespace vex::registry
