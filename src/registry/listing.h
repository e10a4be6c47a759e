// Paged name listings of the distribution API: a repository's tags
// (GET .../tags/list) and a registry's catalog (GET /v2/_catalog). Both
// answer a JSON object holding one array of names and may chain further
// pages with Link headers; a registry may answer every page with a link to
// yet another, so a listing is bounded in names, bytes and pages, all its
// pages together. Thread-safe as the AuthClient it sends through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "registry/auth_client.h"
#include "registry/types.h"

namespace vex::registry {

// What one kind of listing is called in its documents and errors.
struct ListingShape {
  std::string_view document;  // "tag list", "catalog"
  std::string_view member;    // the array's key: "tags", "repositories"
  std::string_view unit;      // what the names are: "tags", "repositories"
};

struct ListingBounds {
  int64_t entries;  // names of all pages together, kept or not
  int64_t bytes;    // bytes of all pages together
  int64_t pages;
};

// GETs `url` and every page its Link headers chain to, and returns the
// names of all pages in the order received, keeping those `keep` accepts.
// A member that is null or absent is an empty page. A bound passed fails
// with "<document> exceeds the limit of <n> <unit>" (or "of 16 MiB", "of
// 1000 pages"); an answer other than 200 is what `refusal` makes of it
// (ErrorAnswer when empty); a malformed page "<Method> <url>: failed to
// decode response: ...".
base::Result<std::vector<std::string>> ListPages(
    AuthClient& auth, const Context& ctx, std::string url, const ListingShape& shape,
    const ListingBounds& bounds, const std::function<bool(const std::string&)>& keep,
    const std::function<base::Status(const HttpResponse&)>& refusal = {});

}  // namespace vex::registry
