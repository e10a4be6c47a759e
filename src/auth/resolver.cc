#include "auth/resolver.h"

#include <cstdlib>
#include <iostream>

#include "ui/display.h"

namespace vex::auth {

namespace {

constexpr char kSourceFlag[] = "command line flag";
constexpr char kMasked[] = "****";

std::string Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

}  // namespace

ParamResolver::ParamResolver(MultiInstanceConfig multi_config, std::string instance_name)
    : multi_config_(std::move(multi_config)), instance_name_(std::move(instance_name)) {}

base::Result<ParamResolver> NewParamResolver() {
  auto config = LoadMultiConfig();
  if (!config.ok()) return base::Wrap("failed to load config", config.status());
  std::string name = config->current;
  return ParamResolver(std::move(config).value(), std::move(name));
}

std::string ParamResolver::getConfigField(std::string_view field) const {
  auto current = multi_config_.GetCurrentInstance();
  if (!current.ok()) return "";
  const InstanceConfig& instance = current->instance;
  if (field == "registry") return instance.registry;
  if (field == "namespace") return instance.namespace_;
  if (field == "username") return instance.username;
  if (field == "password") return instance.password;
  return "";
}

ResolvedParam ParamResolver::ResolveParam(std::string_view flag_value, std::string_view env_var,
                                          std::string_view field) const {
  if (!flag_value.empty()) return {std::string(flag_value), kSourceFlag};
  if (!env_var.empty()) {
    std::string value = Getenv(env_var);
    if (!value.empty()) return {value, "environment variable " + std::string(env_var)};
  }
  if (!field.empty()) {
    std::string value = getConfigField(field);
    if (!value.empty()) return {value, "config instance \"" + instance_name_ + "\""};
  }
  return {};
}

std::pair<ResolvedParams, SourceMap> ParamResolver::ResolveAll(std::string_view registry, std::string_view ns,
                                                               std::string_view username,
                                                               std::string_view password) const {
  ResolvedParams params;
  SourceMap sources;
  auto resolve = [&](const char* key, std::string_view flag, const char* env, std::string* out) {
    ResolvedParam r = ResolveParam(flag, env, key);
    *out = std::move(r.value);
    if (!r.source.empty()) sources[key] = std::move(r.source);
  };
  resolve("registry", registry, kEnvRegistry, &params.registry);
  resolve("namespace", ns, kEnvNamespace, &params.namespace_);
  resolve("username", username, kEnvUsername, &params.username);
  resolve("password", password, kEnvPassword, &params.password);
  return {std::move(params), std::move(sources)};
}

std::string MaskCredential(std::string_view text) {
  if (text.size() > 4) return std::string(text.substr(0, 4)) + kMasked;
  return kMasked;
}

void PrintResolveHint(std::ostream& out, std::string_view key, std::string_view shown,
                      std::string_view source) {
  if (source.substr(0, 6) != "config") return;
  // Value and instance name are the configuration file's text.
  out << "Using " << key << " \"" << ui::DisplayText(shown) << "\" from " << ui::DisplayText(source) << "\n";
  out.flush();
}

void PrintResolveHint(std::string_view key, std::string_view shown, std::string_view source) {
  PrintResolveHint(std::cerr, key, shown, source);
}

void PrintAllHints(std::ostream& out, const ResolvedParams& params, const SourceMap& sources) {
  auto source_of = [&](const char* key) {
    auto it = sources.find(key);
    return it == sources.end() ? std::string() : it->second;
  };
  if (!params.registry.empty()) PrintResolveHint(out, "registry", params.registry, source_of("registry"));
  if (!params.namespace_.empty())
    PrintResolveHint(out, "namespace", params.namespace_, source_of("namespace"));
  if (!params.username.empty()) {
    PrintResolveHint(out, "username", MaskCredential(params.username), source_of("username"));
  }
  // The password is never shown, not even in part.
  if (!params.password.empty()) PrintResolveHint(out, "password", kMasked, source_of("password"));
}

void PrintAllHints(const ResolvedParams& params, const SourceMap& sources) {
  PrintAllHints(std::cerr, params, sources);
}

}  // namespace vex::auth
