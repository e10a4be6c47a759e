#include "registry/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "registry/url.h"

namespace vex::registry {

namespace {

using base::Result;
using base::Status;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// One part of a parsed URL, as written (still percent-encoded) unless
// `flags` say CURLU_URLDECODE; nullopt when absent.
std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(out);
  return std::string(out);
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "1080";  // the SOCKS schemes
}

// An IPv4 or IPv6 address in binary form.
struct IP {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<IP> ParseIP(std::string_view text) {
  IP ip;
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// True when the first `bits` bits of a and b agree (same family).
bool SamePrefix(const IP& a, const IP& b, size_t bits) {
  if (a.family != b.family || bits > a.size() * 8) return false;
  size_t whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  size_t rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// "10.0.0.0/8" or "fd00::/8" against an IP host.
bool CidrMatches(std::string_view entry, std::string_view hostname) {
  size_t slash = entry.find('/');
  std::optional<IP> net = ParseIP(entry.substr(0, slash));
  std::optional<IP> host = ParseIP(hostname);
  std::string_view bits_text = entry.substr(slash + 1);
  if (!net || !host || bits_text.empty() || bits_text.size() > 3) return false;
  size_t bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<size_t>(c - '0');
  }
  return SamePrefix(*net, *host, bits);
}

// Splits "host:port" / "[v6]:port" / "host" / bare IPv6 into host and port ("" when none).
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    std::string_view port = entry.substr(close + 1);
    if (!port.empty() && port.front() == ':') port.remove_prefix(1);
    return {entry.substr(1, close - 1), port};
  }
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return {entry, {}};  // a bare IPv6 address has several colons
  }
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

std::string_view WithoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool EntryMatches(std::string_view entry, std::string_view hostname, std::string_view port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return CidrMatches(entry, hostname);
  auto [host, want_port] = SplitHostPort(entry);
  if (!want_port.empty() && want_port != port) return false;
  if (std::optional<IP> ip = ParseIP(host)) {
    std::optional<IP> other = ParseIP(hostname);
    return other && SamePrefix(*ip, *other, ip->size() * 8);
  }
  if (host.starts_with("*.")) {
    host.remove_prefix(2);
  } else if (host.starts_with(".")) {
    host.remove_prefix(1);
  }
  host = WithoutTrailingDot(host);
  return !host.empty() && IsDomainOrSubdomain(WithoutTrailingDot(hostname), host);
}

// The first of the variables that is set and not empty.
std::optional<std::pair<std::string, std::string>> FirstSet(const EnvReader& getenv,
                                                            std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return std::pair<std::string, std::string>(name, value);
  }
  return std::nullopt;
}

// The port of an https URL, "443" when it names none.
std::string URLPort(std::string_view url) {
  std::string host = URLHost(url);
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return "443";
  return host.substr(colon + 1);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string ProxyChoice::Scrub(std::string text) const {
  ReplaceAll(text, password_as_written, "***");
  ReplaceAll(text, password, "***");
  return text;
}

std::string TunnelTarget(std::string_view url) {
  std::string host = URLHost(url);
  std::string port = URLPort(url);
  return host.ends_with(":" + port) ? host : host + ":" + port;
}

bool IsLoopbackHost(std::string_view hostname) {
  hostname = WithoutTrailingDot(hostname);
  if (hostname == "localhost") return true;
  std::optional<IP> ip = ParseIP(hostname);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip->bytes == kLoopback6) return true;
  return std::memcmp(ip->bytes.data(), kMapped.data(), kMapped.size()) == 0 && ip->bytes[12] == 127;
}

bool NoProxyMatches(std::string_view list, std::string_view hostname, std::string_view port) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of(", \t\r\n", start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = base::ToLowerASCII(list.substr(start, end - start));
    if (!entry.empty() && EntryMatches(entry, hostname, port)) return true;
    start = end + 1;
  }
  return false;
}

Result<ProxyChoice> ParseProxyURL(std::string_view value, std::string_view variable) {
  std::string text = base::TrimSpace(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  std::string where = "invalid proxy URL in " + std::string(variable);
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return Status::Internal("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Status::Invalid(where + ": " + curl_url_strerror(rc));
  std::string scheme = base::ToLowerASCII(UrlPart(u.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
      scheme != "socks5" && scheme != "socks5h") {
    return Status::Invalid(where + ": unsupported scheme " + base::Quote(scheme));
  }
  std::optional<std::string> host = UrlPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Status::Invalid(where + ": no host");
  ProxyChoice choice;
  choice.scheme = scheme;
  choice.variable = std::string(variable);
  std::string port = UrlPart(u.get(), CURLUPART_PORT).value_or(DefaultPort(scheme));
  choice.address = *host + ":" + port;
  choice.hostname = host->front() == '[' ? host->substr(1, host->size() - 2) : *host;
  std::string userinfo;
  if (std::optional<std::string> user = UrlPart(u.get(), CURLUPART_USER)) {
    userinfo = *user;
    if (std::optional<std::string> pass = UrlPart(u.get(), CURLUPART_PASSWORD)) {
      userinfo += ":" + *pass;
      choice.password_as_written = *pass;
      choice.password = UrlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or(*pass);
    }
    userinfo += "@";
  }
  choice.url = scheme + "://" + userinfo + choice.address;
  return choice;
}

Result<std::optional<ProxyChoice>> ProxyFromEnvironment(std::string_view url, const EnvReader& getenv) {
  std::string hostname = URLHostname(url);
  if (IsLoopbackHost(hostname)) return std::optional<ProxyChoice>();
  auto proxy = FirstSet(getenv, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!proxy) return std::optional<ProxyChoice>();
  auto no_proxy = FirstSet(getenv, {"no_proxy", "NO_PROXY"});
  if (no_proxy && NoProxyMatches(no_proxy->second, hostname, URLPort(url)))
    return std::optional<ProxyChoice>();
  Result<ProxyChoice> choice = ParseProxyURL(proxy->second, proxy->first);
  if (!choice.ok()) return choice.status();
  return std::optional<ProxyChoice>(std::move(choice).value());
}

Result<std::optional<ProxyChoice>> ProxyFromEnvironment(std::string_view url) {
  return ProxyFromEnvironment(url, [](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace vex::registry
