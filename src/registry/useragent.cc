#include "registry/useragent.h"

#include <cstdlib>

#include "base/strings.h"

namespace vex::registry {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The User-Agent and the credential, bound to the registry's own host.
RepositoryOptions connectionOptions(const Reference& ref, const std::string& username,
                                    const std::string& password, const std::string& cli_version) {
  RepositoryOptions options;
  options.user_agent = BuildUserAgent(cli_version);
  options.credential_host = APIHost(ref.registry);
  options.credential = {username, password};
  return options;
}

}  // namespace

bool isTChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string sanitizeUAToken(std::string_view text) {
  std::string spaced;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, i);
    bool keep = r.length == 1 && static_cast<unsigned char>(text[i]) < 0x80 && isTChar(text[i]);
    spaced += keep ? text[i] : ' ';
    i += r.length;
  }
  std::string out;
  size_t i = 0;
  while (i < spaced.size()) {
    while (i < spaced.size() && IsSpace(spaced[i])) ++i;
    size_t start = i;
    while (i < spaced.size() && !IsSpace(spaced[i])) ++i;
    if (i > start) out += (out.empty() ? "" : "-") + spaced.substr(start, i - start);
  }
  return out;
}

std::string BuildUserAgent(std::string_view version) {
  std::string base = "vex-skill/" + (version.empty() ? std::string("dev") : std::string(version));
  std::string extra = Env(kUserAgentEnv);
  if (!extra.empty()) return extra + " " + base;
  std::string prefix = Env(kCompatModeEnv);
  if (!prefix.empty()) {
    std::string token = sanitizeUAToken(prefix);
    if (!token.empty()) return token + " " + base;
  }
  return base;
}

std::unique_ptr<HttpClient> NewHTTPClientWithUA(HttpClientOptions base, std::string user_agent) {
  base.user_agent = std::move(user_agent);
  return std::make_unique<HttpClient>(std::move(base));
}

base::Result<std::unique_ptr<Repository>> NewAuthenticatedRepo(const std::string& registry,
                                                               const std::string& ns, const std::string& name,
                                                               const std::string& username,
                                                               const std::string& password,
                                                               const std::string& cli_version) {
  auto ref = Reference::Parse(base::Sprintf("%s/%s/%s", registry.c_str(), ns.c_str(), name.c_str()));
  if (!ref.ok()) return ref.status().Wrap("failed to create repository");
  RepositoryOptions options = connectionOptions(*ref, username, password, cli_version);
  return Repository::New(std::move(ref).value(), std::move(options));
}

base::Result<std::unique_ptr<Catalog>> NewAuthenticatedCatalog(const std::string& registry,
                                                               const std::string& ns,
                                                               const std::string& username,
                                                               const std::string& password,
                                                               const std::string& cli_version) {
  auto ref = Reference::Parse(base::Sprintf("%s/%s", registry.c_str(), ns.c_str()));
  if (!ref.ok()) return ref.status().Wrap("failed to create repository");
  RepositoryOptions options = connectionOptions(*ref, username, password, cli_version);
  return Catalog::New(std::move(ref).value(), std::move(options));
}

}  // namespace vex::registry
