// How failed exchanges read: registry error answers with their OCI error
// document, transport failures in the "<Method> <url>: <cause>" form, and
// the standard HTTP status texts. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vex::registry {

struct HttpResponse;

// The standard text of an HTTP status code ("Not Found"); "" when unknown.
std::string_view StatusText(int code);

// The exchange an answer ends, as messages name it: the method, a space and
// the double-quoted URL (a password in it replaced).
std::string ExchangeText(const HttpResponse& resp);

// "<exchange>: failed to decode response: <cause>", of kind kRegistry, for
// a success answer whose body is not what it should be.
base::Status DecodeError(const HttpResponse& resp, const base::Status& cause);

// The error list of an OCI error document ({"errors":[{code,message,detail}]})
// as one line; "" when the bytes hold no such list.
std::string ErrorListText(std::string_view body);

// "%s %q: response status code %d: %s" for an answer that is not the expected
// success: method, URL, status, then the error list of the first 8 KiB of the
// body or the status text. 401/403 have kind kAuth, 404 kNotFound, others kRegistry;
// a 401/403 to a request that carried the credentials is marked with
// ErrCredentialsRefused.
base::Status ErrorAnswer(const HttpResponse& resp);

// Marks an error answer may carry in its cause chain, for callers that add
// advice (test with status.Is(...)); they add nothing to the text.
// The registry does not know the repository (error code NAME_UNKNOWN), as
// registries that want repositories created before the first push answer.
const base::Status& ErrRepositoryUnknown();
// A manifest refused for what it is (415, or MANIFEST_INVALID or
// UNSUPPORTED), as registries that store only allowed artifact types answer.
const base::Status& ErrManifestRefused();
// A registry that does not list its repositories to this client: the
// catalog answered 401, 403, 404, 405 or 501, as most hosted registries do.
const base::Status& ErrCatalogRefused();

// The registry (or its token service) refused the user's credentials: a 401
// or 403 answer to a request that carried them.
const base::Status& ErrCredentialsRefused();

// The codes of the error list of an OCI error document ("NAME_UNKNOWN"), as
// sent; empty when the body holds no such list.
std::vector<std::string> ErrorCodes(std::string_view body);

// ErrorAnswer of a manifest PUT: marked with ErrManifestRefused when it
// refuses the manifest for what it is.
base::Status ManifestPushError(const HttpResponse& resp);

// A transport failure, reading "<Method> <url>: <cause>" with the method
// written as "Get", "Put", ...; keeps the cause's kind.
base::Status TransportError(std::string_view method, std::string_view url, const base::Status& cause);

}  // namespace vex::registry
