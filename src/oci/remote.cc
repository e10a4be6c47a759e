#include "oci/remote.h"

#include "registry/useragent.h"

namespace vex::oci {

base::Result<std::shared_ptr<registry::Target>> ConnectRemote(const RemoteSpec& spec) {
  auto repo = registry::NewAuthenticatedRepo(spec.registry, spec.ns, spec.name, spec.username, spec.password,
                                             spec.cli_version);
  if (!repo.ok()) return repo.status();
  return std::shared_ptr<registry::Target>(std::move(*repo));
}

base::Result<std::shared_ptr<registry::Target>> OpenRemote(const RemoteOpener& open, const RemoteSpec& spec) {
  return open ? open(spec) : ConnectRemote(spec);
}

}  // namespace vex::oci
