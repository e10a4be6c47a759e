// The one way the packer, the unpacker and the commands reach a registry
// repository: a RemoteOpener turns <registry>/<namespace>/<name> and a login
// into a Target. Left empty, it connects over HTTPS (NewAuthenticatedRepo);
// tests give one that hands out a repository held in memory, which runs
// the commands in process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "registry/target.h"

namespace vex::oci {

struct RemoteParams {
  std::string registry;
  std::string ns;
  std::string name;
  std::string username;
  std::string password;
  std::string cli_version;  // for the User-Agent
};

using RemoteOpener = std::function<base::Result<std::shared_ptr<registry::Target>>(const RemoteParams&)>;

// Connects with NewAuthenticatedRepo (sends nothing yet).
base::Result<std::shared_ptr<registry::Target>> ConnectRemote(const RemoteParams& remote);

// `open` applied to `remote`, or ConnectRemote when `open` is empty.
base::Result<std::shared_ptr<registry::Target>> OpenRemote(const RemoteOpener& open,
                                                           const RemoteParams& remote);

// The repository paths below <registry>/<ns> that the registry's catalog
// lists (registry::Catalog; `where.name` is not used). Always over HTTPS: a
// catalog is the registry's, while a RemoteOpener hands out single
// repositories.
base::Result<std::vector<std::string>> ListCatalog(const registry::Context& ctx, const RemoteParams& where);

// The repository parameters of a PackerConfig or an UnpackerConfig.
template <typename Config>
RemoteParams RemoteParamsOf(const Config& cfg) {
  return RemoteParams{cfg.Registry, cfg.Namespace, cfg.Name, cfg.Username, cfg.Password, cfg.CLIVersion};
}

}  // namespace vex::oci
