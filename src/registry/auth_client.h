// AuthClient: answers the registry's authentication challenges for a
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
// for one fetch.
//
// What one challenge teaches serves the whole process: every handle made
// with the same credential host and credential shares one TokenCache, so a
// tag listing and the pull after it, on two handles, take one 401. Requests
// that start together with nothing to send for their host (or, under
// Bearer, their scope set) wait while the first of them meets the
// challenge, then go with what it learned. Thread-safe.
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

// Tokens learned with one credential: the scheme and Basic token per host,
// Bearer tokens per host and scope set; and, per key (a host, or a host and
// scope set), whether the first request without authorization has met its
// challenge yet.
class TokenCache {
 public:
  enum class Scheme { kNone, kBasic, kBearer };

  // The cache shared by every handle of the process that uses this
  // credential for this credential host. Never null.
  static std::shared_ptr<TokenCache> ForCredential(const std::string& credential_host,
                                                   const Credential& credential);

  // The first request that has nothing to send for `key` goes alone: Probe
  // answers kLead to it, and to the others, once its Settle, kRetry (look in
  // the cache again). Once a key is settled, kGo: requests go as they are.
  // While the leader is on its way, others wait here; a cancelled context
  // stops the wait (kGo).
  enum class Probe { kLead, kRetry, kGo };
  Probe BeginProbe(const std::string& key, const Context& ctx);
  // The leader's news: `learned` when its answer settled the key (a
  // challenge answered, or an answer without one); otherwise (the request
  // failed before an answer) the next waiter leads.
  void EndProbe(const std::string& key, bool learned);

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
  enum class ProbeState { kProbing, kSettled };
  std::map<std::string, ProbeState> probes_;  // guarded by mu_; absent: nobody has gone yet
  std::condition_variable probe_cv_;          // a probe ended
};

class AuthClient {
 public:
  AuthClient(const HttpClient* http, std::string credential_host, Credential credential);

  // Sends req with what the cache holds for its host, answers a 401
  // challenge once, and returns the final answer. Authentication failures
  // read "<METHOD> <url>: <cause>".
  base::Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req, const BodyOptions& body = {});

  const HttpClient& http() const { return *http_; }
  TokenCache& cache() { return *cache_; }

 private:
  Credential CredentialFor(const std::string& host) const;
  // The Authorization value the cache holds for req (empty: none); `tried`
  // gets a Bearer token sent, and `gate` the key a request without one
  // probes under.
  std::string CachedAuthorization(const Context& ctx, const std::string& host, std::string* tried,
                                  std::string* gate) const;
  base::Result<HttpResponse> Resend(const Context& ctx, HttpRequest req, const std::string& authorization,
                                    const BodyOptions& body);
  base::Result<std::string> FetchBearerToken(const Context& ctx, const std::string& host,
                                             const std::string& realm, const std::string& service,
                                             const std::vector<std::string>& scopes);

  const HttpClient* http_;
  std::string credential_host_;
  Credential credential_;
  std::shared_ptr<TokenCache> cache_;
};

}  // namespace vex::registry
