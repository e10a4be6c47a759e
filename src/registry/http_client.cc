#include "registry/http_client.h"

#include <sys/socket.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "registry/curl_loader.h"
#include "registry/curl_multi.h"
#include "registry/curl_share.h"
#include "registry/errors.h"
#include "registry/proxy.h"
#include "registry/url.h"

namespace vex::registry {

namespace {

using base::Result;
using base::Status;

constexpr size_t kKeptErrorBytes = size_t{8} * 1024;
// Past this much of an error body the connection is given up rather than drained.
constexpr int64_t kMaxDrainedBytes = int64_t{1024} * 1024;
constexpr int kMaxRequests = 10;
// Request bodies from this size on go over HTTP/1.1, on a connection of
// their own. Over HTTP/2 a body moves at most one flow-control window per
// round trip, and the window is the server's to grant: Go's HTTP/2 server
// (the distribution registry, and many a load balancer) grants 1 MiB: a
// 50 MB upload through a 50 ms link takes about four times as long as over
// HTTP/1.1. The new connection costs a TCP and TLS handshake, which a body
// of this size repays (bench/wan.h measures it).
constexpr int64_t kOwnConnectionBodyBytes = int64_t{2} * 1024 * 1024;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

Status Cancelled() { return Status::Error(base::ErrorKind::kCancelled, "context canceled"); }

// State of one curl transfer, shared with its callbacks.
struct Transfer {
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  // Sockets this transfer opened, each with the address it connects to, and
  // when the first of them was seen connected (the TLS handshake's start).
  std::vector<std::pair<curl_socket_t, sockaddr_storage>> sockets;
  std::optional<std::chrono::steady_clock::time_point> tcp_connected;
  std::chrono::milliseconds handshake_limit{0};
  bool handshake_timed_out = false;
  // The request goes through an HTTP proxy's CONNECT tunnel.
  bool http_tunnel = false;
  // Bytes seen so far (headers, body in, body out) and when the count last
  // moved; a transfer whose count stands still for stall_limit is given up.
  int64_t header_bytes = 0;
  int64_t seen_bytes = -1;
  std::chrono::steady_clock::time_point last_activity;
  std::chrono::milliseconds stall_limit{0};
  bool stalled = false;
  const BodyOptions* body = nullptr;
  BlobSource* source = nullptr;
  HttpResponse resp;
  Status stream_error;
  Status read_error;
  bool stopped_draining = false;
  int64_t drained = 0;
};

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->header_bytes += static_cast<int64_t>(size * n);
  std::string_view line = TrimLine(std::string_view(data, size * n));
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 1xx answers) starts a fresh header set.
    t->resp.headers.clear();
    size_t sp = line.find(' ');
    t->resp.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(base::ToLowerASCII(TrimLine(line.substr(0, colon))),
                                 std::string(TrimLine(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view bytes(data, len);
  HttpResponse& r = t->resp;
  if (r.status >= 200 && r.status < 300) {
    if (t->body->stream) {
      r.streamed = true;
      Status st = t->body->stream(bytes);
      if (!st.ok()) {
        t->stream_error = st;
        return 0;
      }
      return len;
    }
    if (static_cast<int64_t>(r.body.size() + len) > t->body->limit) {
      r.body_over_limit = true;
      return 0;
    }
    r.body.append(bytes);
    return len;
  }
  size_t keep = std::min(len, kKeptErrorBytes - std::min(kKeptErrorBytes, r.body.size()));
  r.body.append(bytes.substr(0, keep));
  t->drained += static_cast<int64_t>(len - keep);
  if (t->drained > kMaxDrainedBytes) {
    t->stopped_draining = true;
    return 0;
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->source == nullptr) return 0;
  Result<size_t> got = t->source->Read(buf, size * n);
  if (!got.ok()) {
    t->read_error = got.status();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (t->source != nullptr && offset == 0 && origin == SEEK_SET && t->source->Rewind())
    return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

// Opens the socket as libcurl would and remembers it, so that progress
// checks can tell when its TCP connection is up.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  sockaddr_storage to{};
  std::memcpy(&to, &addr->addr, std::min<size_t>(addr->addrlen, sizeof to));
  t->sockets.emplace_back(fd, to);
  return fd;
}

// Whether fd is connected to the address it was opened for (the number may
// have been closed and reused since).
bool ConnectedTo(curl_socket_t fd, const sockaddr_storage& want) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != want.ss_family) {
    return false;
  }
  if (want.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& b = reinterpret_cast<const sockaddr_in&>(want);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
  const auto& b = reinterpret_cast<const sockaddr_in6&>(want);
  return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// The proxy's answer to CONNECT: 0 before it came (or with no HTTP proxy).
long ConnectAnswer(CURL* e) {
  long code = 0;
  if (curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK) return 0;
  return code;
}

// A new connection whose TCP part is up and whose TLS handshake has not
// finished in time. libcurl reports connect times only once the whole
// handshake is done, so the TCP part is watched on the sockets themselves;
// a reused connection opens no socket and is never overdue. Through an HTTP
// proxy the handshake starts once the tunnel is open: a proxy slow to open
// it is not a slow TLS server.
bool HandshakeOverdue(Transfer& t) {
  curl_off_t connected = 0;
  if (t.sockets.empty() || curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected) != CURLE_OK ||
      connected > 0) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!t.tcp_connected) {
    if (t.http_tunnel && ConnectAnswer(t.easy) != 200) return false;
    for (const auto& [fd, to] : t.sockets) {
      if (ConnectedTo(fd, to)) t.tcp_connected = now;
    }
    return false;
  }
  return now - *t.tcp_connected > t.handshake_limit;
}

// Whether no byte has moved in either direction for the stall limit. libcurl
// calls the progress function at least about once a second, also while
// nothing arrives, so a silent server is noticed within a second of the limit.
bool Stalled(Transfer& t, curl_off_t dlnow, curl_off_t ulnow) {
  const auto now = std::chrono::steady_clock::now();
  const int64_t seen = static_cast<int64_t>(dlnow) + static_cast<int64_t>(ulnow) + t.header_bytes;
  if (seen != t.seen_bytes) {
    t.seen_bytes = seen;
    t.last_activity = now;
    return false;
  }
  return now - t.last_activity > t.stall_limit;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->IsCancelled()) return 1;
  if (HandshakeOverdue(*t)) {
    t->handshake_timed_out = true;
    return 1;
  }
  if (Stalled(*t, dlnow, ulnow)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// "60s" or "250ms".
std::string LimitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A refused or unreachable connection in the words Go's dialer uses
// ("dial tcp 127.0.0.1:1: connect: connection refused"), which people
// recognise and search for. `fallback` names the peer when libcurl does not.
std::optional<std::string> DialError(CURL* e, const std::string& fallback) {
  long os_errno = 0;
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK || os_errno == 0) return std::nullopt;
  std::string address;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0' &&
      curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
    std::string host = ip;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    address = host + ":" + std::to_string(port);
  } else {
    address = fallback;
  }
  return "dial tcp " + address + ": connect: " + base::ErrnoText(static_cast<int>(os_errno));
}

// How a failure on the way to the registry through `proxy` reads, in the
// words of Go's transport ("proxyconnect tcp: dial tcp 127.0.0.1:3128:
// connect: connection refused") and naming the proxy and its answer where
// Go gives only the answer. nullopt when the tunnel was open (or reused) and
// the failure is the registry's. Never holds the proxy's credentials.
std::optional<std::string> ProxyFailure(const Transfer& t, CURLcode rc, const ProxyChoice& proxy,
                                        const std::string& url, const std::string& text) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup " + proxy.hostname + ": no such host";
    case CURLE_COULDNT_CONNECT:
      // Set when the proxy answered CONNECT; otherwise the proxy itself was unreachable.
      if (ConnectAnswer(t.easy) == 0) {
        return "proxyconnect tcp: " + DialError(t.easy, proxy.address).value_or(proxy.Scrub(text));
      }
      break;
    case CURLE_PROXY: return "proxyconnect tcp: " + proxy.Scrub(text);
    default: break;
  }
  // Past a SOCKS proxy nothing tells its failures from the registry's; a
  // transfer that opened no socket reused a connection, and its tunnel.
  if (!proxy.IsHTTP() || t.sockets.empty()) return std::nullopt;
  const long answer = ConnectAnswer(t.easy);
  if (answer == 200) return std::nullopt;  // the tunnel was open: the failure is the registry's
  const std::string target = TunnelTarget(url);
  if (answer != 0) {
    std::string status = std::to_string(answer);
    if (std::string_view reason = StatusText(static_cast<int>(answer)); !reason.empty()) {
      status += " " + std::string(reason);
    }
    return "proxyconnect tcp: proxy " + proxy.address + " refused CONNECT " + target + ": " + status;
  }
  if (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING) {
    return "proxyconnect tcp: proxy " + proxy.address + " closed the connection before answering CONNECT " +
           target;
  }
  return "proxyconnect tcp: " + proxy.Scrub(text);
}

// True when certificate verification, of the registry or of an https://
// proxy, failed for want of a trusted issuer.
bool UnknownAuthority(CURL* e) {
  for (CURLINFO info : {CURLINFO_SSL_VERIFYRESULT, CURLINFO_PROXY_SSL_VERIFYRESULT}) {
    long result = 0;
    if (curl_easy_getinfo(e, info, &result) != CURLE_OK) continue;
    // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, DEPTH_ZERO_SELF_SIGNED_CERT, SELF_SIGNED_CERT_IN_CHAIN,
    // UNABLE_TO_GET_ISSUER_CERT_LOCALLY, UNABLE_TO_VERIFY_LEAF_SIGNATURE.
    if (result == 2 || (result >= 18 && result <= 21)) return true;
  }
  return false;
}

// The PEM certificate blocks of a file, each followed by a line feed.
std::string PemCertificates(const std::string& path) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  Result<std::string> data = base::ReadFile(path);
  if (!data.ok()) return "";
  std::string out;
  for (size_t pos = 0;;) {
    size_t begin = data->find(kBegin, pos);
    if (begin == std::string::npos) break;
    size_t end = data->find(kEnd, begin);
    if (end == std::string::npos) break;
    pos = end + kEnd.size();
    out.append(*data, begin, pos - begin).push_back('\n');
  }
  return out;
}

// Which certificates are trusted: SSL_CERT_FILE replaces the system bundle;
// SSL_CERT_DIR names directories (":"-separated) that are trusted together
// with the bundle. A directory with OpenSSL's hashed names is left to
// OpenSSL's lookup, which reads a certificate only when a chain needs it; one
// without them (a plain ca.crt) has every file read, as Go and most tools do.
// Reading /etc/ssl/certs whole would cost every connection a parse of some
// hundred certificates.
struct TrustSettings {
  std::string ca_file;  // for CURLOPT_CAINFO
  std::string ca_dir;   // for CURLOPT_CAPATH
  std::string ca_pem;   // for CURLOPT_CAINFO_BLOB; overrides ca_file
};

// Whether dir holds an entry named like OpenSSL's subject hash links ("1a2b3c4d.0").
bool HasHashedNames(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    size_t dot = name.find('.');
    if (dot != 8 || dot + 1 >= name.size()) continue;
    bool hex = std::all_of(name.begin(), name.begin() + 8,
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    bool digits = std::all_of(name.begin() + 9, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (hex && digits) return true;
  }
  return false;
}

TrustSettings LoadTrust(const std::string& file, const std::string& dirs) {
  TrustSettings t;
  t.ca_file = file;
  if (dirs.empty()) return t;
  std::string dir_pem;
  std::vector<std::string> hashed;
  for (const std::string& dir : base::Split(dirs, ':')) {
    if (dir.empty()) continue;
    if (HasHashedNames(dir)) {
      hashed.push_back(dir);
      continue;
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file(ec)) dir_pem += PemCertificates(entry.path().string());
    }
  }
  for (const std::string& dir : hashed) t.ca_dir += (t.ca_dir.empty() ? "" : ":") + dir;
  if (dir_pem.empty()) {
    // Nothing read by hand: OpenSSL looks in the directories itself.
    if (hashed.empty()) t.ca_dir = dirs;
    return t;
  }
  // A blob replaces the bundle, so it carries the bundle too.
  std::vector<std::string> bundles = {"/etc/ssl/certs/ca-certificates.crt",
                                      "/etc/pki/tls/certs/ca-bundle.crt",
                                      "/etc/ssl/ca-bundle.pem",
                                      "/etc/pki/tls/cacert.pem",
                                      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                      "/etc/ssl/cert.pem"};
  if (!t.ca_file.empty()) bundles = {t.ca_file};
  for (const std::string& bundle : bundles) {
    t.ca_pem = PemCertificates(bundle);
    if (!t.ca_pem.empty()) break;
  }
  t.ca_pem += dir_pem;
  return t;
}

// Read again only when the variables change (tests switch between CAs).
std::shared_ptr<const TrustSettings> Trust() {
  static std::mutex mu;
  static std::string file, dirs;
  static std::shared_ptr<const TrustSettings> trust;
  const char* f = std::getenv("SSL_CERT_FILE");
  const char* d = std::getenv("SSL_CERT_DIR");
  std::lock_guard<std::mutex> lock(mu);
  if (!trust || file != (f ? f : "") || dirs != (d ? d : "")) {
    file = f ? f : "";
    dirs = d ? d : "";
    trust = std::make_shared<const TrustSettings>(LoadTrust(file, dirs));
  }
  return trust;
}

// The proxy, chosen by ProxyFromEnvironment, or none: libcurl's own reading
// of the environment is switched off so that one set of rules decides.
// An https:// proxy is verified against the same trust as registries.
void UseProxy(CURL* e, const std::optional<ProxyChoice>& proxy, const TrustSettings& trust) {
  if (!proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy->url.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  if (!trust.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(trust.ca_pem.data()), trust.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else if (!trust.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, trust.ca_file.c_str());
  }
  if (!trust.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, trust.ca_dir.c_str());
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The outcome of one attempt: a response, or an error and whether it was a time-out.
struct Attempt {
  Result<HttpResponse> result = Status::Internal("no attempt");
  bool timed_out = false;
};

void AppendHeader(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& name,
                  const std::string& value) {
  // "Name;" sends an empty header; "Name:" would remove it.
  std::string line = value.empty() ? name + ";" : name + ": " + value;
  list.reset(curl_slist_append(list.release(), line.c_str()));
}

void SetMethod(CURL* h, const HttpRequest& req) {
  bool has_body = req.body != nullptr;
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(has_body ? req.body_size : 0));
  } else if (req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(has_body ? req.body_size : 0));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (has_body) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    }
  }
}

// HTTP/2 where the server offers it, a request waiting for a connection
// being opened to the same server rather than opening another, so that
// parallel requests become streams of one connection; HTTP/1.1 for a large
// body, which HTTP/2 flow control would slow.
void ChooseProtocol(CURL* h, const HttpRequest& req) {
  if (req.body != nullptr && req.body_size >= kOwnConnectionBodyBytes) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    return;
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
}

Attempt SendOnce(const Context& ctx, const HttpRequest& req, const BodyOptions& body,
                 std::chrono::milliseconds handshake_limit, std::chrono::milliseconds stall_limit) {
  Attempt a;
  if (ctx.IsCancelled()) {
    a.result = TransportError(req.method, req.url, Cancelled());
    return a;
  }
  if (Status loaded = LoadCurl(); !loaded.ok()) {
    a.result = loaded;
    return a;
  }
  Result<std::optional<ProxyChoice>> proxy = ProxyFromEnvironment(req.url);
  if (!proxy.ok()) {
    a.result = TransportError(req.method, req.url, proxy.status());
    return a;
  }
  CURLSH* share = SharedCurlHandle();  // also initialises libcurl, before any easy handle exists
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) {
    a.result = Status::Internal("curl_easy_init failed");
    return a;
  }
  Transfer t;
  t.ctx = &ctx;
  t.easy = h.get();
  t.handshake_limit = handshake_limit;
  t.http_tunnel = proxy->has_value() && (*proxy)->IsHTTP();
  t.stall_limit = stall_limit;
  t.last_activity = std::chrono::steady_clock::now();
  t.body = &body;
  t.source = req.body;
  t.resp.method = req.method;
  t.resp.url = req.url;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  ChooseProtocol(e, req);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::shared_ptr<const TrustSettings> trust = Trust();
  if (!trust->ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(trust->ca_pem.data()), trust->ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!trust->ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, trust->ca_file.c_str());
  }
  if (!trust->ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, trust->ca_dir.c_str());
  UseProxy(e, *proxy, *trust);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &t);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  SetMethod(e, req);

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : req.headers) AppendHeader(list, name, value);
  // Only what the request names goes out: no Expect round trip, no default
  // Accept, no form Content-Type on a POST.
  list.reset(curl_slist_append(list.release(), "Expect:"));
  if (!FindHeader(req.headers, "Accept")) list.reset(curl_slist_append(list.release(), "Accept:"));
  if (!FindHeader(req.headers, "Content-Type")) {
    list.reset(curl_slist_append(list.release(), "Content-Type:"));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  // A CONNECT carries the tool's User-Agent too, for proxies that filter on it.
  std::unique_ptr<curl_slist, SlistDeleter> proxy_list;
  if (std::optional<std::string> ua = FindHeader(req.headers, "User-Agent"); ua && proxy->has_value()) {
    AppendHeader(proxy_list, "User-Agent", *ua);
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxy_list.get());
  }

  CURLcode rc = PerformShared(e);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.resp.body_over_limit || t.stopped_draining))) {
    a.result = std::move(t.resp);
    return a;
  }
  if (!t.stream_error.ok()) {
    a.result = t.stream_error;
    return a;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.IsCancelled()) {
    a.result = TransportError(req.method, req.url, Cancelled());
    return a;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
    // Bytes already handed to a stream cannot be taken back: such an
    // attempt is not repeated.
    a.timed_out = !t.resp.streamed;
    a.result =
        TransportError(req.method, req.url,
                       Status::Error(base::ErrorKind::kNetwork,
                                     "transfer stalled: no data received for " + LimitText(stall_limit)));
    return a;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.handshake_timed_out) {
    a.timed_out = true;
    a.result = TransportError(req.method, req.url,
                              Status::Error(base::ErrorKind::kNetwork, "net/http: TLS handshake timeout"));
    return a;
  }
  if (!t.read_error.ok()) {
    a.result = TransportError(req.method, req.url, t.read_error);
    return a;
  }
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_COULDNT_CONNECT) text = DialError(e, URLHost(req.url)).value_or(text);
  if (rc == CURLE_COULDNT_RESOLVE_HOST) text = "dial tcp: lookup " + URLHostname(req.url) + ": no such host";
  // A server that hangs up before answering reads, as in Go, as the end of the stream.
  if (rc == CURLE_GOT_NOTHING) text = "EOF";
  if (rc == CURLE_PEER_FAILED_VERIFICATION && UnknownAuthority(e)) {
    text = "tls: failed to verify certificate: x509: certificate signed by unknown authority";
  }
  if (proxy->has_value()) text = ProxyFailure(t, rc, **proxy, req.url, text).value_or(text);
  a.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  a.result = TransportError(req.method, req.url, Status::Error(base::ErrorKind::kNetwork, text));
  return a;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

void RemoveHeader(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  RemoveHeader(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
}

int64_t HttpResponse::ContentLength() const {
  std::optional<std::string> v = Header("content-length");
  if (!v || v->empty() || v->size() > 18) return -1;
  int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<HttpResponse> HttpClient::SendWithRetries(const Context& ctx, const HttpRequest& req,
                                                 const BodyOptions& body) const {
  const RetryPolicy& policy = options_.retry;
  for (int attempt = 0;; ++attempt) {
    Attempt a = SendOnce(ctx, req, body, options_.tls_handshake_timeout, options_.stall_timeout);
    int status = 0;
    std::optional<std::string> retry_after;
    if (!a.result.ok()) {
      if (!a.timed_out || attempt >= policy.max_retries) return a.result;
    } else {
      const HttpResponse& r = *a.result;
      if (!RetryPolicy::RetryableStatus(r.status) || r.streamed || attempt >= policy.max_retries)
        return a.result;
      status = r.status;
      retry_after = r.Header("retry-after");
    }
    // A body that cannot be produced again ends the attempts with what we have.
    if (req.body != nullptr && !req.body->Rewind()) return a.result;
    auto wait = policy.Wait(attempt, status, retry_after);
    if (!policy.Sleep(wait, ctx)) return TransportError(req.method, req.url, Cancelled());
  }
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req,
                                    const BodyOptions& body) const {
  if (!ValidHeaderValue(options_.user_agent)) {
    return TransportError(req.method, req.url,
                          Status::Invalid("invalid header field value for \"User-Agent\""));
  }
  HttpRequest cur = req;
  SetHeader(cur.headers, "User-Agent", options_.user_agent);
  for (const auto& [name, value] : cur.headers) {
    if (!ValidHeaderValue(value)) {
      return TransportError(req.method, req.url,
                            Status::Invalid("invalid header field value for " + base::Quote(name)));
    }
  }
  for (int requests = 1;; ++requests) {
    Result<HttpResponse> r = SendWithRetries(ctx, cur, body);
    if (!r.ok() || !IsRedirect(r->status)) return r;
    std::optional<std::string> location = r->Header("location");
    if (!location) return r;
    if (requests >= kMaxRequests) {
      return TransportError(req.method, cur.url,
                            Status::Error(base::ErrorKind::kNetwork, "stopped after 10 redirects"));
    }
    Result<std::string> next = ResolveURL(cur.url, *location);
    if (!next.ok()) {
      return TransportError(req.method, cur.url,
                            next.status().Wrap("failed to parse Location header " + base::Quote(*location)));
    }
    int status = r->status;
    if (status == 307 || status == 308) {
      if (cur.body != nullptr && !cur.body->Rewind()) return r;
    } else {
      if (cur.method != "GET" && cur.method != "HEAD") cur.method = "GET";
      cur.body = nullptr;
      cur.body_size = 0;
      RemoveHeader(cur.headers, "Content-Type");
      RemoveHeader(cur.headers, "Content-Length");
    }
    // Credentials stay with the server they were meant for: same scheme,
    // host (or a subdomain of it) and port as the first request.
    if (!AuthorizationMayFollow(req.url, *next)) RemoveHeader(cur.headers, "Authorization");
    cur.url = std::move(next).value();
  }
}

}  // namespace vex::registry
