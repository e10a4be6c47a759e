// Catalog: the repositories a registry lists under one namespace, from its
// catalog (GET /v2/_catalog, paged with ?n= and Link headers, bounded like a
// tag listing). Many hosted registries do not list their catalog, or not to
// every account: their refusal carries the mark ErrCatalogRefused.
//
// The handle owns its HTTP client and shares the process's token cache for
// its credential (auth_client.h), so the repository handles opened after it
// meet no challenge again. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry/repository.h"
#include "registry/types.h"

namespace vex::registry {

// Bounds on one catalog listing, all its pages together.
inline constexpr int64_t kMaxCatalogEntries = 10000;
inline constexpr int64_t kMaxCatalogBytes = 16 * 1024 * 1024;
inline constexpr int64_t kMaxCatalogPages = 1000;
// Names asked for per page: within every registry's own maximum.
inline constexpr int kCatalogPageSize = 100;

class Catalog {
 public:
  // `where`: the registry and, as its repository, the namespace listed.
  static base::Result<std::unique_ptr<Catalog>> New(Reference where, RepositoryOptions options,
                                                    int page_size = kCatalogPageSize);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The repository paths below the namespace ("<namespace>/..."), in the
  // order received; paths outside the repository grammar are left out. A
  // listing past its bounds fails ("catalog exceeds the limit of 10000
  // repositories", "... of 16 MiB", "... of 1000 pages"); a refused one
  // with ErrorAnswer's text, marked with ErrCatalogRefused. Adds the
  // scope hint registry:catalog:* itself.
  base::Result<std::vector<std::string>> Repositories(const Context& ctx);

 private:
  struct Impl;
  explicit Catalog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vex::registry
