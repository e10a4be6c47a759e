#include "registry/errors.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "registry/http_client.h"
#include "registry/url.h"

namespace vex::registry {

namespace {

constexpr size_t kMaxErrorBytes = size_t{8} * 1024;

// A JSON number as Go's %v prints the float64 it decodes to: the shortest
// digits that read back the same, in exponent form below 1e-4 and from 1e+06.
std::string GoFloatText(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  size_t e = text.find('e');
  int exp = e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// A JSON value as Go's %v prints a decoded interface{}: maps as
// "map[k:v ...]" with sorted keys, arrays as "[a b]", null as "<nil>".
std::string GoValueText(const base::json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return GoFloatText(v.get<double>());
  std::string out = v.is_object() ? "map[" : "[";
  bool first = true;
  if (v.is_object()) {
    std::map<std::string, const base::json::Value*> sorted;
    for (const auto& [k, val] : v.items()) sorted[k] = &val;
    for (const auto& [k, val] : sorted) {
      out += (first ? "" : " ") + k + ":" + GoValueText(*val);
      first = false;
    }
  } else {
    for (const auto& item : v) {
      out += (first ? "" : " ") + GoValueText(item);
      first = false;
    }
  }
  return out + "]";
}

std::string EntryText(const base::json::Value& e) {
  auto str = [&](std::string_view key) -> std::string {
    const base::json::Value* v = base::json::FindMember(e, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::string code = str("code");
  for (char& c : code) c = c == '_' ? ' ' : c;
  code = base::ToLowerASCII(code);
  std::string message = str("message");
  if (message.empty()) return code;
  std::string out = code + ": " + message;
  const base::json::Value* detail = base::json::FindMember(e, "detail");
  if (detail != nullptr && !detail->is_null()) {
    out += ": " + GoValueText(*detail);
  }
  return out;
}

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string ErrorListText(std::string_view body) {
  auto doc = base::json::Parse(body.substr(0, kMaxErrorBytes));
  if (!doc.ok() || !doc->is_object()) return "";
  const base::json::Value* errors = base::json::FindMember(*doc, "errors");
  if (errors == nullptr || !errors->is_array() || errors->empty()) return "";
  std::string out;
  for (const base::json::Value& e : *errors) {
    if (!e.is_object()) return "";
    // A code or message of another type spoils the whole document for Go's decoder.
    for (std::string_view key : {"code", "message"}) {
      const base::json::Value* v = base::json::FindMember(e, key);
      if (v != nullptr && !v->is_null() && !v->is_string()) return "";
    }
    out += (out.empty() ? "" : "; ") + EntryText(e);
  }
  return out;
}

const base::Status& ErrRepositoryUnknown() {
  static const base::Status mark = base::Status::Error(base::ErrorKind::kNotFound, "");
  return mark;
}

const base::Status& ErrCredentialsRefused() {
  static const base::Status mark = base::Status::Error(base::ErrorKind::kAuth, "");
  return mark;
}

const base::Status& ErrManifestRefused() {
  static const base::Status mark = base::Status::Error(base::ErrorKind::kRegistry, "");
  return mark;
}

const base::Status& ErrCatalogRefused() {
  static const base::Status mark = base::Status::Error(base::ErrorKind::kRegistry, "");
  return mark;
}

std::string ExchangeText(const HttpResponse& resp) {
  return resp.method + " " + base::Quote(RedactURL(resp.url));
}

base::Status DecodeError(const HttpResponse& resp, const base::Status& cause) {
  return cause.Wrap(base::ErrorKind::kRegistry, ExchangeText(resp) + ": failed to decode response");
}

std::vector<std::string> ErrorCodes(std::string_view body) {
  std::vector<std::string> codes;
  auto doc = base::json::Parse(body.substr(0, kMaxErrorBytes));
  if (!doc.ok() || !doc->is_object()) return codes;
  const base::json::Value* errors = base::json::FindMember(*doc, "errors");
  if (errors == nullptr || !errors->is_array()) return codes;
  for (const base::json::Value& e : *errors) {
    const base::json::Value* code = e.is_object() ? base::json::FindMember(e, "code") : nullptr;
    if (code != nullptr && code->is_string()) codes.push_back(code->get<std::string>());
  }
  return codes;
}

namespace {

bool HasCode(const HttpResponse& resp, std::string_view code) {
  const std::vector<std::string> codes = ErrorCodes(resp.body);
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

base::Status ErrorAnswer(const HttpResponse& resp) {
  std::string detail = ErrorListText(resp.body);
  if (detail.empty()) detail = std::string(StatusText(resp.status));
  base::ErrorKind kind = base::ErrorKind::kRegistry;
  if (resp.status == 401 || resp.status == 403) kind = base::ErrorKind::kAuth;
  if (resp.status == 404) kind = base::ErrorKind::kNotFound;
  std::string text = base::Sprintf("%s %s: response status code %d: %s", resp.method.c_str(),
                                   base::Quote(RedactURL(resp.url)).c_str(), resp.status, detail.c_str());
  if (kind == base::ErrorKind::kAuth && resp.credentials_sent) {
    return ErrCredentialsRefused().Wrap(kind, std::move(text));
  }
  if (HasCode(resp, "NAME_UNKNOWN")) return ErrRepositoryUnknown().Wrap(kind, std::move(text));
  return base::Status::Error(kind, std::move(text));
}

base::Status ManifestPushError(const HttpResponse& resp) {
  base::Status st = ErrorAnswer(resp);
  if (resp.status == 415 || HasCode(resp, "MANIFEST_INVALID") || HasCode(resp, "UNSUPPORTED")) {
    return ErrManifestRefused().Wrap(st.kind(), st.message());
  }
  return st;
}

base::Status TransportError(std::string_view method, std::string_view url, const base::Status& cause) {
  std::string op = base::ToLowerASCII(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return cause.Wrap(op + " " + base::Quote(RedactURL(url)));
}

}  // namespace vex::registry
