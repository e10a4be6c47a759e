#include "auth/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"

namespace vex::auth {

namespace {

using base::json::Value;

constexpr char kConfigDirName[] = ".vex-skill";
constexpr char kConfigFileName[] = "config.json";

base::Status TypeError(const Value& v, std::string_view field, const char* want) {
  return base::Status::Invalid(base::Sprintf("cannot unmarshal %s into field %s of type %s",
                                             base::json::TypeName(v), base::Quote(field).c_str(), want));
}

// Reads a string member; absent or null leaves `out` unchanged.
base::Status ReadString(const Value& object, std::string_view key, std::string* out) {
  const Value* v = base::json::FindMember(object, key);
  if (v == nullptr || v->is_null()) return base::Status::OK();
  if (!v->is_string()) return TypeError(*v, key, "string");
  *out = v->get<std::string>();
  return base::Status::OK();
}

base::Result<std::optional<InstanceConfig>> DecodeInstance(std::string_view name, const Value& v) {
  if (v.is_null()) return std::optional<InstanceConfig>();
  if (!v.is_object()) return TypeError(v, "instances." + std::string(name), "object");
  InstanceConfig instance;
  VEX_RETURN_IF_ERROR(ReadString(v, "registry", &instance.registry));
  VEX_RETURN_IF_ERROR(ReadString(v, "namespace", &instance.namespace_));
  VEX_RETURN_IF_ERROR(ReadString(v, "username", &instance.username));
  VEX_RETURN_IF_ERROR(ReadString(v, "password", &instance.password));
  return std::optional<InstanceConfig>(std::move(instance));
}

Value InstanceToJson(const InstanceConfig& instance) {
  Value v = Value::object();
  if (!instance.registry.empty()) v["registry"] = instance.registry;
  if (!instance.namespace_.empty()) v["namespace"] = instance.namespace_;
  if (!instance.username.empty()) v["username"] = instance.username;
  if (!instance.password.empty()) v["password"] = instance.password;
  return v;
}

base::Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Status::OK();
    return base::ErrnoStatus("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) VEX_RETURN_IF_ERROR(MakeDirs(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::ErrnoStatus("mkdir", dir, errno);
  return base::Status::OK();
}

}  // namespace

bool Config::HasCredentials() const { return !username.empty() && !password.empty(); }

Config InstanceConfig::ToConfig() const {
  Config c;
  c.username = username;
  c.password = password;
  c.registry = registry;
  c.namespace_ = namespace_;
  return c;
}

base::Result<std::string> GetConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Status::NotFound("failed to get home directory: $HOME is not defined");
  }
  std::string dir = home;
  if (dir.back() != '/') dir += '/';
  return dir + kConfigDirName;
}

base::Result<std::string> GetConfigPath() {
  auto dir = GetConfigDir();
  if (!dir.ok()) return dir.status();
  return *dir + "/" + kConfigFileName;
}

base::Result<MultiInstanceConfig> DecodeMultiConfig(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed.ok()) return parsed.status();
  const Value& root = *parsed;
  MultiInstanceConfig config;
  if (root.is_null()) return config;
  if (!root.is_object()) return TypeError(root, "(root)", "object");
  VEX_RETURN_IF_ERROR(ReadString(root, "current", &config.current));
  const Value* instances = base::json::FindMember(root, "instances");
  if (instances == nullptr || instances->is_null()) return config;
  if (!instances->is_object()) return TypeError(*instances, "instances", "object");
  for (auto it = instances->begin(); it != instances->end(); ++it) {
    auto instance = DecodeInstance(it.key(), it.value());
    if (!instance.ok()) return instance.status();
    config.instances[it.key()] = std::move(instance).value();
  }
  return config;
}

base::Result<MultiInstanceConfig> LoadMultiConfig() {
  auto path = GetConfigPath();
  if (!path.ok()) return path.status();
  auto data = base::ReadRegularFile(*path, kMaxConfigFileBytes);
  if (!data.ok()) {
    if (data.status().IsNotFound()) return MultiInstanceConfig{};
    return base::Wrap("failed to read config file", data.status());
  }
  // The reader's message names the position and the reason, never the
  // file's text (which holds passwords); the path says which file it is.
  auto config = DecodeMultiConfig(*data);
  if (!config.ok()) return base::Wrap("failed to parse config file", config.status().Wrap(*path));
  return config;
}

std::string MultiInstanceConfig::Encode() const {
  Value v = Value::object();
  if (!current.empty()) v["current"] = current;
  if (!instances.empty()) {
    Value map = Value::object();
    // std::map iterates in byte-wise ascending order of the names.
    for (const auto& [name, instance] : instances) {
      map[name] = instance ? InstanceToJson(*instance) : Value(nullptr);
    }
    v["instances"] = std::move(map);
  }
  return base::json::Write(v);
}

base::Status MultiInstanceConfig::Save() const {
  auto dir = GetConfigDir();
  if (!dir.ok()) return dir.status();
  base::Status st = MakeDirs(*dir);
  if (!st.ok()) return base::Wrap("failed to create config directory", st);
  // Replaced atomically so that a failed save never leaves a truncated file
  // that every later command would refuse to load.
  st = base::WriteFileAtomic(*dir + "/" + kConfigFileName, Encode(), 0600);
  if (!st.ok()) return base::Wrap("failed to write config file", st);
  return base::Status::OK();
}

base::Result<CurrentInstance> MultiInstanceConfig::GetCurrentInstance() const {
  if (current.empty()) return base::Status::NotFound("no current instance selected");
  auto it = instances.find(current);
  if (it == instances.end()) {
    return base::Status::NotFound(base::Sprintf("current instance '%s' not found", current.c_str()));
  }
  return CurrentInstance{it->second.value_or(InstanceConfig{}), current};
}

base::Status MultiInstanceConfig::AddInstance(const std::string& name, const InstanceConfig* instance) {
  if (name.empty()) return base::Status::Invalid("instance name cannot be empty");
  if (instance == nullptr) return base::Status::Invalid("instance config cannot be nil");
  if (instances.count(name) != 0) {
    return base::Status::Invalid(base::Sprintf("instance '%s' already exists", name.c_str()));
  }
  instances[name] = *instance;
  if (current.empty() && instances.size() == 1) current = name;
  return base::Status::OK();
}

base::Status MultiInstanceConfig::RemoveInstance(const std::string& name) {
  if (instances.erase(name) == 0) {
    return base::Status::NotFound(base::Sprintf("instance '%s' not found", name.c_str()));
  }
  if (current == name) current.clear();
  return base::Status::OK();
}

base::Status MultiInstanceConfig::UseInstance(const std::string& name) {
  if (instances.count(name) == 0) {
    return base::Status::NotFound(base::Sprintf("instance '%s' not found", name.c_str()));
  }
  current = name;
  return base::Status::OK();
}

}  // namespace vex::auth
