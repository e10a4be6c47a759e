#include "oci/remote.h"

#include "registry/useragent.h"

namespace vex::oci {

base::Result<std::shared_ptr<registry::Target>> ConnectRemote(const RemoteParams& remote) {
  auto repo = registry::NewAuthenticatedRepo(remote.registry, remote.ns, remote.name, remote.username,
                                             remote.password, remote.cli_version);
  if (!repo.ok()) return repo.status();
  return std::shared_ptr<registry::Target>(std::move(*repo));
}

base::Result<std::shared_ptr<registry::Target>> OpenRemote(const RemoteOpener& open,
                                                           const RemoteParams& remote) {
  return open ? open(remote) : ConnectRemote(remote);
}

base::Result<std::vector<std::string>> ListCatalog(const registry::Context& ctx, const RemoteParams& where) {
  auto catalog = registry::NewAuthenticatedCatalog(where.registry, where.ns, where.username, where.password,
                                                   where.cli_version);
  if (!catalog.ok()) return catalog.status();
  return (*catalog)->Repositories(ctx);
}

}  // namespace vex::oci
