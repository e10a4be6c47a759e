// The per-user file of named registry instances, ~/.vex-skill/config.json.
//
// MultiInstanceConfig is the whole file in memory; the edit operations change
// only the record, Save writes it (atomically, 0600 for a new file). The
// commands only ever load it. Plain data, not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"

namespace vex::auth {

// A flat record of the four registry values; not used by the commands.
struct Config {
  std::string username;
  std::string password;
  std::string registry;
  std::string namespace_;  // "namespace" is a keyword

  // True when both username and password are non-empty.
  bool HasCredentials() const;
};

// One named instance. Every key is left out of the file when empty.
struct InstanceConfig {
  std::string registry;
  std::string namespace_;
  std::string username;
  std::string password;

  Config ToConfig() const;
  bool operator==(const InstanceConfig&) const = default;
};

// The current instance and its name, as GetCurrentInstance answers.
struct CurrentInstance {
  InstanceConfig instance;  // all empty for an instance written as null
  std::string name;
};

class MultiInstanceConfig {
 public:
  // Name of the selected instance; may name an absent instance.
  std::string current;
  // Instance name -> instance; nullopt for an instance written as null in
  // the file (it counts as an instance with all values empty and is written
  // back as null).
  std::map<std::string, std::optional<InstanceConfig>> instances;

  // Errors: "no current instance selected", "current instance '%s' not found".
  base::Result<CurrentInstance> GetCurrentInstance() const;
  // Errors: "instance name cannot be empty", "instance config cannot be nil"
  // (instance == nullptr), "instance '%s' already exists". The first instance
  // added to a record without instances and without a current name becomes
  // current.
  base::Status AddInstance(const std::string& name, const InstanceConfig* instance);
  // Error: "instance '%s' not found". Removing the current instance leaves no
  // current instance.
  base::Status RemoveInstance(const std::string& name);
  // Error: "instance '%s' not found".
  base::Status UseInstance(const std::string& name);

  // Writes the record to GetConfigPath(), creating the directory (0755).
  // Errors: "failed to create config directory: ...", "failed to write
  // config file: ..."; a GetConfigDir error unchanged.
  base::Status Save() const;

  // The file's text: two-space indented JSON, no final line break.
  std::string Encode() const;
};

// $HOME/.vex-skill; "failed to get home directory: ..." when HOME is empty or unset.
base::Result<std::string> GetConfigDir();
// GetConfigDir()/config.json.
base::Result<std::string> GetConfigPath();

// A configuration file larger than this is refused rather than read.
inline constexpr int64_t kMaxConfigFileBytes = 1024 * 1024;

// Loads the file. A missing file gives an empty record. Errors: "failed to
// read config file: ...", "failed to parse config file: <path>: <reason>"
// where a syntax error's reason names the line and column; no error quotes
// the file's text. A path that is not a regular file (a FIFO, a device) or
// holds more than kMaxConfigFileBytes is refused without blocking on it.
base::Result<MultiInstanceConfig> LoadMultiConfig();
// Parses the file's text (the decoding step of LoadMultiConfig, without the
// "failed to parse config file" phrase).
base::Result<MultiInstanceConfig> DecodeMultiConfig(std::string_view text);

}  // namespace vex::auth
