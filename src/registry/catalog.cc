#include "registry/catalog.h"

#include "registry/auth_client.h"
#include "registry/errors.h"
#include "registry/http_client.h"
#include "registry/listing.h"
#include "registry/url.h"

namespace vex::registry {

namespace {

// What registries that keep their catalog to themselves answer: no access
// for this account (401, 403), no such endpoint (404, 405, 501).
bool isRefusal(int status) {
  return status == 401 || status == 403 || status == 404 || status == 405 || status == 501;
}

base::Status catalogError(const HttpResponse& resp) {
  base::Status st = ErrorAnswer(resp);
  if (!isRefusal(resp.status)) return st;
  return ErrCatalogRefused().Wrap(st.kind(), st.message());
}

}  // namespace

struct Catalog::Impl {
  Impl(Reference w, RepositoryOptions options, int page)
      : where(std::move(w)),
        host(APIHost(where.registry)),
        page_size(page),
        http(HttpClientOptions{options.user_agent, std::move(options.retry)}),
        auth(&http, options.credential_host.empty() ? host : options.credential_host,
             std::move(options.credential)) {}

  Reference where;
  std::string host;
  int page_size;
  HttpClient http;
  AuthClient auth;
};

base::Result<std::unique_ptr<Catalog>> Catalog::New(Reference where, RepositoryOptions options,
                                                    int page_size) {
  if (page_size < 1) page_size = kCatalogPageSize;
  auto impl = std::make_unique<Impl>(std::move(where), std::move(options), page_size);
  return std::unique_ptr<Catalog>(new Catalog(std::move(impl)));
}

Catalog::Catalog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Catalog::~Catalog() = default;

base::Result<std::vector<std::string>> Catalog::Repositories(const Context& ctx) {
  static constexpr ListingShape kCatalog{"catalog", "repositories", "repositories"};
  static constexpr ListingBounds kBounds{kMaxCatalogEntries, kMaxCatalogBytes, kMaxCatalogPages};
  const std::string prefix = impl_->where.repository + "/";
  const std::string url =
      AppendQuery("https://" + impl_->host + "/v2/_catalog", "n", std::to_string(impl_->page_size));
  return ListPages(
      impl_->auth, ctx.WithScope("registry:catalog:*"), url, kCatalog, kBounds,
      [&prefix](const std::string& repo) { return repo.starts_with(prefix) && IsValidRepository(repo); },
      catalogError);
}

}  // namespace vex::registry
