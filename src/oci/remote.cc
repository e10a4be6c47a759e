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

}  // namespace vex::oci
