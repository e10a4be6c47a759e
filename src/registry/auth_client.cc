#include "registry/auth_client.h"

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "registry/challenge.h"
#include "registry/errors.h"
#include "registry/url.h"

namespace vex::registry {

namespace {

using base::Result;
using base::Status;

constexpr int64_t kMaxTokenResponseBytes = int64_t{128} * 1024;

std::string BearerKey(const std::string& host, const std::vector<std::string>& scopes) {
  std::string key = host + "|";
  for (const std::string& s : scopes) key += s + " ";
  return key;
}

Status WithRequest(const HttpRequest& req, const Status& cause) {
  return cause.Wrap(base::ErrorKind::kAuth, req.method + " " + base::Quote(RedactURL(req.url)));
}

// The realm URL with service and scope parameters added to its own, encoded
// with the keys in sorted order.
std::string TokenURL(const std::string& realm, const std::string& service,
                     const std::vector<std::string>& scopes) {
  std::string base_url = realm;
  std::string fragment;
  if (size_t hash = base_url.find('#'); hash != std::string::npos) {
    fragment = base_url.substr(hash);
    base_url.resize(hash);
  }
  std::vector<std::pair<std::string, std::string>> params;
  if (size_t q = base_url.find('?'); q != std::string::npos) {
    for (const std::string& part : base::Split(base_url.substr(q + 1), '&')) {
      if (part.empty()) continue;
      size_t eq = part.find('=');
      params.emplace_back(QueryUnescape(part.substr(0, eq)),
                          eq == std::string::npos ? "" : QueryUnescape(part.substr(eq + 1)));
    }
    base_url.resize(q);
  }
  if (!service.empty()) {
    std::erase_if(params, [](const auto& p) { return p.first == "service"; });
    params.emplace_back("service", service);
  }
  for (const std::string& s : scopes) params.emplace_back("scope", s);
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params)
    query += (query.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
  return base_url + (query.empty() ? "" : "?" + query) + fragment;
}

// The first challenge this client can answer, or the first of all.
const Challenge* PickChallenge(const std::vector<Challenge>& all) {
  for (const Challenge& c : all) {
    if (c.scheme == "basic" || c.scheme == "bearer") return &c;
  }
  return all.empty() ? nullptr : &all.front();
}

std::string Param(const Challenge& ch, const std::string& name) {
  auto it = ch.params.find(name);
  return it == ch.params.end() ? std::string() : it->second;
}

// Notes on an answer that `req` carried `cred` (as Basic credentials, or as a
// token got with them) to the server that answered. Only there: a redirect
// to another origin drops the header (see HttpClient), and such an answer
// refuses nothing of the user's.
void MarkCredentialsSent(const HttpRequest& req, const Credential& cred, HttpResponse* resp) {
  if (!cred.username.empty() && !cred.password.empty() && FindHeader(req.headers, "Authorization") &&
      URLOrigin(resp->url) == URLOrigin(req.url)) {
    resp->credentials_sent = true;
  }
}

// How often a request waiting for another one's challenge looks whether its
// context was cancelled.
constexpr auto kProbeWaitSlice = std::chrono::milliseconds(100);

// The leadership of a probe, given back when it goes out of scope: settled
// when the leader said so, else handed on to the next waiter.
class ProbeLead {
 public:
  explicit ProbeLead(TokenCache* cache) : cache_(cache) {}
  ~ProbeLead() { End(false); }
  ProbeLead(const ProbeLead&) = delete;
  ProbeLead& operator=(const ProbeLead&) = delete;

  void Hold(std::string key) {
    key_ = std::move(key);
    held_ = true;
  }
  void Settle() { End(true); }

 private:
  void End(bool learned) {
    if (!held_) return;
    held_ = false;
    cache_->EndProbe(key_, learned);
  }

  TokenCache* cache_;
  std::string key_;
  bool held_ = false;
};

}  // namespace

std::shared_ptr<TokenCache> TokenCache::ForCredential(const std::string& credential_host,
                                                      const Credential& credential) {
  static std::mutex mu;
  // Kept for the life of the process: a handle made later (the pull after a
  // tag listing) finds what an earlier one learned. The password is held as
  // its digest only.
  static auto* caches = new std::map<std::string, std::shared_ptr<TokenCache>>();
  const std::string key = credential_host + "\n" + credential.username + "\n" +
                          base::Sha256Digest(credential.username + '\0' + credential.password);
  std::lock_guard<std::mutex> lock(mu);
  std::shared_ptr<TokenCache>& slot = (*caches)[key];
  if (!slot) slot = std::make_shared<TokenCache>();
  return slot;
}

TokenCache::Probe TokenCache::BeginProbe(const std::string& key, const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = probes_.find(key);
  if (it == probes_.end()) {
    probes_.emplace(key, ProbeState::kProbing);
    return Probe::kLead;
  }
  if (it->second == ProbeState::kSettled) return Probe::kGo;
  while (!(ctx.cancelled && ctx.cancelled->load())) {
    probe_cv_.wait_for(lock, kProbeWaitSlice);
    it = probes_.find(key);
    if (it == probes_.end() || it->second == ProbeState::kSettled) return Probe::kRetry;
  }
  return Probe::kGo;
}

void TokenCache::EndProbe(const std::string& key, bool learned) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (learned) {
      probes_[key] = ProbeState::kSettled;
    } else {
      probes_.erase(key);
    }
  }
  probe_cv_.notify_all();
}

TokenCache::Scheme TokenCache::GetScheme(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = schemes_.find(host);
  return it == schemes_.end() ? Scheme::kNone : it->second;
}

void TokenCache::SetScheme(const std::string& host, Scheme scheme) {
  std::lock_guard<std::mutex> lock(mu_);
  schemes_[host] = scheme;
}

std::optional<std::string> TokenCache::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void TokenCache::Put(const std::string& key, std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_[key] = std::move(token);
}

Result<std::string> TokenCache::GetOrFetch(const std::string& key, const std::string& tried,
                                           const std::function<Result<std::string>()>& fetch, bool* reused) {
  *reused = false;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  // Whoever holds fetch_mu is fetching; the others find its token when they get in.
  std::lock_guard<std::mutex> fetching(entry->fetch_mu);
  if (std::optional<std::string> cached = Get(key); cached && *cached != tried) {
    *reused = true;
    return *cached;
  }
  Result<std::string> token = fetch();
  if (token.ok()) Put(key, *token);
  return token;
}

AuthClient::AuthClient(const HttpClient* http, std::string credential_host, Credential credential)
    : http_(http),
      credential_host_(std::move(credential_host)),
      credential_(std::move(credential)),
      cache_(TokenCache::ForCredential(credential_host_, credential_)) {}

Credential AuthClient::CredentialFor(const std::string& host) const {
  if (host != credential_host_) return {};
  return credential_;
}

Result<HttpResponse> AuthClient::Resend(const Context& ctx, HttpRequest req, const std::string& authorization,
                                        const BodyOptions& body) {
  if (req.body != nullptr && !req.body->Rewind()) {
    return WithRequest(req, Status::Internal("request body cannot be sent again"));
  }
  SetHeader(req.headers, "Authorization", authorization);
  Result<HttpResponse> resp = http_->Do(ctx, req, body);
  if (resp.ok()) MarkCredentialsSent(req, CredentialFor(URLHost(req.url)), &*resp);
  return resp;
}

std::string AuthClient::CachedAuthorization(const Context& ctx, const std::string& host, std::string* tried,
                                            std::string* gate) const {
  *gate = host;
  switch (cache_->GetScheme(host)) {
    case TokenCache::Scheme::kBasic:
      if (auto token = cache_->Get(host)) return "Basic " + *token;
      break;
    case TokenCache::Scheme::kBearer:
      *gate = BearerKey(host, NormalizeScopes(ctx.scopes));
      if (auto token = cache_->Get(*gate)) {
        *tried = *token;
        return "Bearer " + *token;
      }
      break;
    case TokenCache::Scheme::kNone: break;
  }
  return "";
}

Result<HttpResponse> AuthClient::Do(const Context& ctx, const HttpRequest& req, const BodyOptions& body) {
  if (FindHeader(req.headers, "Authorization")) return http_->Do(ctx, req, body);
  const std::string host = URLHost(req.url);

  // With nothing to send, the first request goes alone and the others wait
  // for what its challenge teaches, so that they do not each take a 401.
  HttpRequest first = req;
  std::string tried;
  ProbeLead lead(cache_.get());
  for (;;) {
    std::string gate;
    std::string authorization = CachedAuthorization(ctx, host, &tried, &gate);
    if (!authorization.empty()) {
      SetHeader(first.headers, "Authorization", authorization);
      break;
    }
    TokenCache::Probe probe = cache_->BeginProbe(gate, ctx);
    if (probe == TokenCache::Probe::kRetry) continue;
    if (probe == TokenCache::Probe::kLead) lead.Hold(gate);
    break;
  }
  Result<HttpResponse> resp = http_->Do(ctx, first, body);
  if (!resp.ok()) return resp;  // no answer: a waiting request leads instead
  MarkCredentialsSent(first, CredentialFor(host), &*resp);
  // Any answer settles the probe; a challenge is answered first, below.
  if (resp->status != 401) {
    lead.Settle();
    return resp;
  }

  std::vector<Challenge> challenges;
  for (const auto& [name, value] : resp->headers) {
    if (name == "www-authenticate") {
      std::vector<Challenge> more = ParseChallenges(value);
      challenges.insert(challenges.end(), more.begin(), more.end());
    }
  }
  const Challenge* ch = PickChallenge(challenges);
  if (ch == nullptr) {
    lead.Settle();
    return resp;
  }
  // Only the server the request was meant for may ask for credentials. A
  // redirect target that answers 401 (another host, or another port of the
  // same one) gets nothing: neither the password as Basic credentials nor a
  // token request to a realm it names.
  if (URLOrigin(resp->url) != URLOrigin(req.url)) {
    lead.Settle();
    return ErrorAnswer(*resp);
  }
  // Failures name the request that met the challenge, after any redirects.
  HttpRequest challenged;
  challenged.method = resp->method;
  challenged.url = resp->url;

  if (ch->scheme == "basic") {
    Credential cred = CredentialFor(host);
    if (cred.username.empty() || cred.password.empty()) lead.Settle();  // the others fail alike
    if (cred.username.empty() && cred.password.empty()) {
      return WithRequest(challenged, Status::Error(base::ErrorKind::kAuth, "basic credential not found"));
    }
    if (cred.username.empty() || cred.password.empty()) {
      return WithRequest(
          challenged, Status::Error(base::ErrorKind::kAuth, "missing username or password for basic auth"));
    }
    std::string token = base::Base64Encode(cred.username + ":" + cred.password);
    cache_->Put(host, token);
    cache_->SetScheme(host, TokenCache::Scheme::kBasic);
    lead.Settle();  // after the cache holds the answer, which the waiting requests look up
    return Resend(ctx, req, "Basic " + token, body);
  }
  if (ch->scheme != "bearer") {
    lead.Settle();
    return resp;
  }

  std::vector<std::string> wanted = ctx.scopes;
  for (const std::string& s : base::Split(Param(*ch, "scope"), ' ')) {
    if (!s.empty()) wanted.push_back(s);
  }
  const std::vector<std::string> scopes = NormalizeScopes(wanted);
  const std::string key = BearerKey(host, scopes);
  const std::string realm = Param(*ch, "realm");
  const std::string service = Param(*ch, "service");
  auto fetch = [&]() { return FetchBearerToken(ctx, host, realm, service, scopes); };
  bool reused = false;
  Result<std::string> token = cache_->GetOrFetch(key, tried, fetch, &reused);
  // The scheme is known from here on, and with it where waiting requests
  // look for their token.
  cache_->SetScheme(host, TokenCache::Scheme::kBearer);
  lead.Settle();
  if (!token.ok()) return WithRequest(challenged, token.status());
  resp = Resend(ctx, req, "Bearer " + *token, body);
  if (!resp.ok() || resp->status != 401 || !reused) return resp;
  // The cached token was refused: fetch a fresh one.
  token = cache_->GetOrFetch(key, *token, fetch, &reused);
  if (!token.ok()) return WithRequest(challenged, token.status());
  return Resend(ctx, req, "Bearer " + *token, body);
}

Result<std::string> AuthClient::FetchBearerToken(const Context& ctx, const std::string& host,
                                                 const std::string& realm, const std::string& service,
                                                 const std::vector<std::string>& scopes) {
  HttpRequest req;
  req.method = "GET";
  req.url = TokenURL(realm, service, scopes);
  Credential cred = CredentialFor(host);
  if (!cred.username.empty() || !cred.password.empty()) {
    SetHeader(req.headers, "Authorization",
              "Basic " + base::Base64Encode(cred.username + ":" + cred.password));
  }
  BodyOptions opts;
  opts.limit = kMaxTokenResponseBytes;
  Result<HttpResponse> resp = http_->Do(ctx, req, opts);
  if (!resp.ok()) return resp.status();
  MarkCredentialsSent(req, cred, &*resp);
  if (resp->status != 200) return ErrorAnswer(*resp);
  const std::string where = resp->method + " " + base::Quote(RedactURL(resp->url));
  Status bad;
  std::string token;
  if (resp->body_over_limit) {
    bad = Status::Invalid("unexpected EOF");
  } else if (Result<base::json::Value> doc = base::json::Parse(resp->body); !doc.ok()) {
    bad = doc.status();
  } else if (!doc->is_object()) {
    bad = Status::Invalid("token response is not a JSON object");
  } else {
    for (std::string_view name : {"access_token", "token"}) {
      const base::json::Value* v = base::json::FindMember(*doc, name);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) {
        bad = Status::Invalid("member " + std::string(name) + " is not a string");
        break;
      }
      token = v->get<std::string>();
      if (!token.empty()) break;
    }
  }
  if (!bad.ok()) return bad.Wrap(base::ErrorKind::kAuth, where + ": failed to decode response");
  if (token.empty()) return Status::Error(base::ErrorKind::kAuth, where + ": empty token returned");
  return token;
}

}  // namespace vex::registry
