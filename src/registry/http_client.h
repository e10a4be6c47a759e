// HttpClient: one HTTPS exchange as the registry client needs it, over
// libcurl: every request runs on the process's one multi handle
// (curl_multi.h), so requests to a registry share its connection (as HTTP/2
// streams when they overlap), and on the share handle (TLS sessions, DNS).
// A request body of 2 MiB or more goes over HTTP/1.1 on a connection of its
// own, at line speed instead of one HTTP/2 flow-control window per round
// trip.
//
// Do() sends the tool's User-Agent on every request, follows redirects itself
// (at most 10 requests in a row; Authorization only to the first request's
// host or its subdomains), and repeats transient failures by the RetryPolicy,
// re-sending a body only when it can be rewound. Only HTTPS is spoken; the
// trust store is the system's unless SSL_CERT_FILE / SSL_CERT_DIR say
// otherwise (every file of an SSL_CERT_DIR directory is read, hashed names or
// not); the proxy, if any, is chosen by ProxyFromEnvironment (registry/proxy.h:
// the usual environment variables; loopback hosts always directly). Common
// transport failures read as in Go programs ("dial tcp 127.0.0.1:1: connect:
// connection refused"); failures before a proxy's tunnel is open name the
// proxy and its answer ("proxyconnect tcp: proxy 127.0.0.1:3128 refused
// CONNECT registry.example.com:443: 403 Forbidden") and are not repeated,
// except time-outs. The TLS handshake time-out starts once the tunnel is open.
//
// Response bodies are buffered up to a limit, or, for a 2xx answer, handed to
// a stream callback as they arrive so that large blobs never sit in memory.
// An HttpClient holds no mutable state: one instance may serve many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/retry.h"
#include "registry/types.h"

namespace vex::registry {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive).
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);
// Replaces every header named `name` by one with `value`.
void SetHeader(Headers& headers, std::string_view name, std::string value);
void RemoveHeader(Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  BlobSource* body = nullptr;  // not owned; rewound before a repeat
  int64_t body_size = 0;       // bytes the body yields
};

struct HttpResponse {
  int status = 0;
  Headers headers;               // names in lower case, in arrival order
  std::string body;              // the buffered body (empty when streamed)
  bool body_over_limit = false;  // a 2xx body exceeded BodyOptions::limit; the transfer was stopped
  bool streamed = false;         // the body went to BodyOptions::stream
  std::string method;            // of the request that got this answer (after redirects)
  std::string url;
  // The request carried the user's credentials, or a token got with them, to
  // the server that answered: a 401 or 403 then refuses those credentials.
  bool credentials_sent = false;

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
  // Content-Length, or -1 when absent or malformed.
  int64_t ContentLength() const;
};

struct BodyOptions {
  // Most bytes of a 2xx body kept in memory; a longer one stops the transfer
  // and sets body_over_limit. Other answers keep their first 8 KiB.
  int64_t limit = int64_t{4} * 1024 * 1024;
  // When set, a 2xx body goes here instead of the buffer. An error stops the
  // transfer and is returned from Do().
  std::function<base::Status(std::string_view)> stream;
};

struct HttpClientOptions {
  std::string user_agent;
  RetryPolicy retry;
  // From the TCP connection to the end of the TLS handshake; running out
  // counts as a time-out, which is retried. The connection itself has 30 s.
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // How long an attempt may go without a single byte moving (response
  // headers, response body, request body); running out counts as a time-out,
  // which is retried unless part of the body was already streamed. There is
  // no overall time-out: a slow transfer that keeps moving never fails.
  std::chrono::milliseconds stall_timeout{60000};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);

  const std::string& user_agent() const { return options_.user_agent; }

  // Sends req and returns the final answer (any status). Errors are transport
  // failures ("Get \"<url>\": <cause>"), cancellation, redirect loops
  // ("... stopped after 10 redirects") and stream failures.
  base::Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req,
                                const BodyOptions& body = {}) const;

 private:
  base::Result<HttpResponse> SendWithRetries(const Context& ctx, const HttpRequest& req,
                                             const BodyOptions& body) const;

  HttpClientOptions options_;
};

// True for the characters HTTP allows in a header value (no control
// characters other than horizontal tab, no DEL).
bool ValidHeaderValue(std::string_view value);

}  // namespace vex::registry
