#include "registry/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "base/strings.h"

namespace vex::registry {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string_view Authority(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  return auth;
}

}  // namespace

std::string URLHost(std::string_view url) { return std::string(Authority(url)); }

std::string URLHostname(std::string_view url) {
  std::string_view host = Authority(url);
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return base::ToLowerASCII(host.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return base::ToLowerASCII(host);
}

base::Result<std::string> ResolveURL(std::string_view base_url, std::string_view ref) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return base::Status::Internal("out of memory");
  std::string b(base_url), r(ref);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) {
    return base::Status::Invalid("parse " + base::Quote(ref) + ": " + curl_url_strerror(rc));
  }
  std::unique_ptr<char, CurlFree> owned(out);
  return std::string(out);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

std::string QueryUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string AppendQuery(std::string_view url, std::string_view key, std::string_view value) {
  std::string out(url);
  size_t hash = out.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = out.substr(hash);
    out.resize(hash);
  }
  size_t q = out.find('?');
  if (q == std::string::npos) {
    out += '?';
  } else if (q + 1 != out.size() && out.back() != '&') {
    out += '&';
  }
  out += QueryEscape(key) + "=" + QueryEscape(value);
  return out + fragment;
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string_view rest = url.substr(start);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***" + std::string(url.substr(start + at));
}

Origin URLOrigin(std::string_view url) {
  Origin o;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) o.scheme = base::ToLowerASCII(url.substr(0, scheme));
  o.host = URLHostname(url);
  std::string_view auth = Authority(url);
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    auth = close == std::string_view::npos ? std::string_view() : auth.substr(close + 1);
  } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    auth = auth.substr(colon);
  } else {
    auth = {};
  }
  if (auth.size() > 1 && auth.front() == ':' && auth.size() <= 6) {
    int port = 0;
    for (char c : auth.substr(1)) port = c >= '0' && c <= '9' && port >= 0 ? port * 10 + (c - '0') : -1;
    o.port = port;
  } else if (auth.empty() || auth == ":") {
    o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
  } else {
    o.port = -1;  // not a port: never equal to a real one
  }
  return o;
}

bool AuthorizationMayFollow(std::string_view from, std::string_view to) {
  const Origin a = URLOrigin(from);
  const Origin b = URLOrigin(to);
  if (a.scheme != b.scheme || a.port != b.port || a.port < 0 || b.host.empty()) return false;
  if (a.host == b.host) return true;
  unsigned char ip[16];
  const bool is_ip = a.host.find(':') != std::string::npos || inet_pton(AF_INET, a.host.c_str(), ip) == 1;
  return !is_ip && IsDomainOrSubdomain(b.host, a.host);
}

bool IsDomainOrSubdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (host.size() <= domain.size() + 1) return false;
  return host.substr(host.size() - domain.size()) == domain && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace vex::registry
