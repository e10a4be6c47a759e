// The one way the packer, the unpacker and the commands reach a registry
// repository: a RemoteOpener turns <registry>/<namespace>/<name> and a login
// into a Target. Left empty, it connects over HTTPS (NewAuthenticatedRepo);
// tests give one that hands out a repository held in memory, which runs
// the commands in process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "registry/target.h"

namespace vex::oci {

struct RemoteSpec {
  std::string registry;
  std::string ns;
  std::string name;
  std::string username;
  std::string password;
  std::string cli_version;  // for the User-Agent
};

using RemoteOpener = std::function<base::Result<std::shared_ptr<registry::Target>>(const RemoteSpec&)>;

// Connects with NewAuthenticatedRepo (sends nothing yet).
base::Result<std::shared_ptr<registry::Target>> ConnectRemote(const RemoteSpec& spec);

// `open` applied to spec, or ConnectRemote when `open` is empty.
base::Result<std::shared_ptr<registry::Target>> OpenRemote(const RemoteOpener& open, const RemoteSpec& spec);

// The spec of a PackerConfig or an UnpackerConfig.
template <typename Config>
RemoteSpec RemoteSpecOf(const Config& cfg) {
  return RemoteSpec{cfg.Registry, cfg.Namespace, cfg.Name, cfg.Username, cfg.Password, cfg.CLIVersion};
}

}  // namespace vex::oci
