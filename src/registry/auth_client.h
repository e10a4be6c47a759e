// AuthClient: answers the registry's authentication challenges for one
// repository handle with a fixed credential bound to a single host.
//
// A challenge is answered only when it comes from the server the request
// was sent to (scheme, host and port); a 401 from a redirect target fails
// the request with that answer's error text. The credential itself is only
// ever given for the credential host (host:port exactly as the user wrote
// the registry).
//
// Basic: the credential is sent as a Basic token, remembered per host.
// Bearer: a token is fetched from the challenge's realm for the operation's
// scope hints plus the challenge's scope, and remembered per host and
// normalised scope set. Concurrent requests that need the same token wait
// for one fetch. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "registry/http_client.h"
#include "registry/repository.h"

namespace vex::registry {

// Tokens of one handle: the scheme and Basic token per host, Bearer tokens
// per host and scope set.
class TokenCache {
 public:
  enum class Scheme { kNone, kBasic, kBearer };

  Scheme GetScheme(const std::string& host) const;
  void SetScheme(const std::string& host, Scheme scheme);
  std::optional<std::string> Get(const std::string& key) const;
  void Put(const std::string& key, std::string token);

  // The token for key: a cached one other than `tried` when there is one
  // (*reused set), else the result of fetch, run by one caller at a time
  // per key while the others wait for it.
  base::Result<std::string> GetOrFetch(const std::string& key, const std::string& tried,
                                       const std::function<base::Result<std::string>()>& fetch, bool* reused);

 private:
  struct Entry {
    std::mutex fetch_mu;  // held while fetching this entry's token
  };
  mutable std::mutex mu_;
  std::map<std::string, Scheme> schemes_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

class AuthClient {
 public:
  AuthClient(const HttpClient* http, std::string credential_host, Credential credential);

  // Sends req with what the cache holds for its host, answers a 401
  // challenge once, and returns the final answer. Authentication failures
  // read "<METHOD> <url>: <cause>".
  base::Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req, const BodyOptions& body = {});

  const HttpClient& http() const { return *http_; }
  TokenCache& cache() { return cache_; }

 private:
  Credential CredentialFor(const std::string& host) const;
  base::Result<HttpResponse> Resend(const Context& ctx, HttpRequest req, const std::string& authorization,
                                    const BodyOptions& body);
  base::Result<std::string> FetchBearerToken(const Context& ctx, const std::string& host,
                                             const std::string& realm, const std::string& service,
                                             const std::vector<std::string>& scopes);

  const HttpClient* http_;
  std::string credential_host_;
  Credential credential_;
  TokenCache cache_;
};

}  // namespace vex::registry
