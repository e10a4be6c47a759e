#include "registry/listing.h"

#include "base/json.h"
#include "base/strings.h"
#include "registry/challenge.h"
#include "registry/errors.h"
#include "registry/http_client.h"
#include "registry/url.h"

namespace vex::registry {

namespace {

using base::Result;
using base::Status;

Status ListingLimit(const ListingShape& shape, const std::string& limit) {
  return Status::Error(base::ErrorKind::kRegistry,
                       std::string(shape.document) + " exceeds the limit of " + limit);
}

// The kept names of one page; *listed counts every name of it.
Result<std::vector<std::string>> namesOfPage(const HttpResponse& resp, const ListingShape& shape,
                                             const ListingBounds& bounds,
                                             const std::function<bool(const std::string&)>& keep,
                                             int64_t* listed) {
  if (resp.body_over_limit) return DecodeError(resp, Status::Invalid("unexpected EOF"));
  Result<base::json::Value> doc = base::json::Parse(resp.body);
  if (!doc.ok()) return DecodeError(resp, doc.status());
  const std::string member(shape.member);
  if (!doc->is_object()) {
    return DecodeError(resp, Status::Invalid("the " + std::string(shape.document) + " is not a JSON object"));
  }
  std::vector<std::string> names;
  const base::json::Value* list = base::json::FindMember(*doc, member);
  if (list == nullptr || list->is_null()) return names;
  if (!list->is_array()) return DecodeError(resp, Status::Invalid("member " + member + " is not an array"));
  *listed += static_cast<int64_t>(list->size());
  if (*listed > bounds.entries) {
    return ListingLimit(shape, std::to_string(bounds.entries) + " " + std::string(shape.unit));
  }
  for (const base::json::Value& v : *list) {
    if (!v.is_string()) {
      return DecodeError(resp, Status::Invalid("member " + member + " holds a value that is not a string"));
    }
    if (keep(v.get_ref<const std::string&>())) names.push_back(v.get<std::string>());
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>> ListPages(AuthClient& auth, const Context& ctx, std::string url,
                                           const ListingShape& shape, const ListingBounds& bounds,
                                           const std::function<bool(const std::string&)>& keep,
                                           const std::function<Status(const HttpResponse&)>& refusal) {
  std::vector<std::string> all;
  int64_t listed = 0, received = 0;
  for (int64_t pages = 1;; ++pages) {
    HttpRequest req;
    req.url = url;
    BodyOptions body;
    body.limit = kMaxMetadataBytes;
    Result<HttpResponse> resp = auth.Do(ctx, req, body);
    if (!resp.ok()) return resp.status();
    if (resp->status != 200) return refusal ? refusal(*resp) : ErrorAnswer(*resp);
    received += static_cast<int64_t>(resp->body.size());
    if (received > bounds.bytes) return ListingLimit(shape, base::ByteLimitText(bounds.bytes));
    Result<std::vector<std::string>> page = namesOfPage(*resp, shape, bounds, keep, &listed);
    if (!page.ok()) return page.status();
    all.insert(all.end(), page->begin(), page->end());
    std::optional<std::string> link = resp->Header("link");
    if (!link || link->empty()) return all;
    if (pages == bounds.pages) return ListingLimit(shape, std::to_string(bounds.pages) + " pages");
    Result<std::string> target = ParseNextLink(*link);
    if (!target.ok()) return target.status();
    Result<std::string> next = ResolveURL(resp->url, *target);
    if (!next.ok()) return next.status();
    url = std::move(next).value();
  }
}

}  // namespace vex::registry
