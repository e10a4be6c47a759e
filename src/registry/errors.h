// How failed exchanges read: registry error answers with their OCI error
// document, transport failures in the "<Method> <url>: <cause>" form, and
// the standard HTTP status texts. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::registry {

struct HttpResponse;

// The standard text of an HTTP status code ("Not Found"); "" when unknown.
std::string_view StatusText(int code);

// The error list of an OCI error document ({"errors":[{code,message,detail}]})
// as one line; "" when the bytes hold no such list.
std::string ErrorListText(std::string_view body);

// "%s %q: response status code %d: %s" for an answer that is not the expected
// success: method, URL, status, then the error list of the first 8 KiB of the
// body or the status text. 401/403 have kind kAuth, 404 kNotFound, others kRegistry.
base::Status ErrorAnswer(const HttpResponse& resp);

// A transport failure, reading "<Method> <url>: <cause>" with the method
// written as "Get", "Put", ...; keeps the cause's kind.
base::Status TransportError(std::string_view method, std::string_view url, const base::Status& cause);

}  // namespace vex::registry
