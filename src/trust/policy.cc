#include "trust/policy.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/tree.h"
#include "trust/keys.h"

namespace vex::trust {

namespace {

using base::json::Value;

constexpr std::string_view kAny = "*";

base::Status invalid(const std::string& where, const std::string& why) {
  return base::Status::Invalid(where + ": " + why);
}

// Refuses members of an object other than `known`.
base::Status onlyMembers(const Value& object, const std::string& where,
                         std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return invalid(where, "unknown member " + base::Quote(key));
    }
  }
  return base::Status::OK();
}

// A string member: nullopt when absent; a non-string or empty one is refused.
base::Result<std::optional<std::string>> stringMember(const Value& object, std::string_view key,
                                                      const std::string& where) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::optional<std::string>();
  if (!it->is_string() || it->get<std::string>().empty()) {
    return invalid(where, base::Quote(key) + " must be a non-empty string");
  }
  return std::optional<std::string>(it->get<std::string>());
}

// The bytes of a key file below dir_fd, never through a symbolic link.
base::Result<std::string> readKeyFile(int dir_fd, const std::string& path) {
  std::vector<std::string> elems = base::Split(path, '/');
  if (path.empty() || path[0] == '/' || elems.size() > kMaxKeyPathDepth) {
    return base::Status::Invalid("key file " + base::Quote(path) +
                                 " must be a relative path below the project directory");
  }
  for (const std::string& e : elems) {
    if (e.empty() || e == "." || e == "..") {
      return base::Status::Invalid("key file " + base::Quote(path) +
                                   " must be a relative path below the project directory");
    }
  }
  base::UniqueFd held;
  int at = dir_fd;
  std::string shown;
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    shown += (i == 0 ? "" : "/") + elems[i];
    auto dir = base::OpenDirAt(at, elems[i], "open", shown);
    if (!dir.ok()) return dir.status();
    held = std::move(*dir);
    at = held.get();
  }
  return base::ReadRegularFileAt(at, elems.back(), path, kMaxKeyFileBytes);
}

base::Result<TrustedKey> parseKey(const Value& v, const std::string& where, int dir_fd) {
  if (!v.is_object()) return invalid(where, "must be an object");
  VEX_RETURN_IF_ERROR(onlyMembers(v, where, {"name", "file", "pem"}));
  auto name = stringMember(v, "name", where);
  if (!name.ok()) return name.status();
  if (!*name) return invalid(where, "\"name\" is missing");
  auto file = stringMember(v, "file", where);
  if (!file.ok()) return file.status();
  auto pem = stringMember(v, "pem", where);
  if (!pem.ok()) return pem.status();
  if (file->has_value() == pem->has_value())
    return invalid(where, "give exactly one of \"file\" and \"pem\"");
  std::string text;
  if (*file) {
    auto read = readKeyFile(dir_fd, **file);
    if (!read.ok()) return invalid(where, read.status().message());
    text = std::move(*read);
  } else {
    text = **pem;
  }
  auto key = ReadPublicKey(text);
  if (!key.ok()) return invalid(where, key.status().message());
  return TrustedKey{**name, std::move(*key)};
}

bool validRegistry(std::string_view r) {
  if (r == kAny) return true;
  return !r.empty() &&
         r.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
             std::string_view::npos;
}

}  // namespace

base::Result<Policy> Policy::Parse(std::string_view text, int dir_fd) {
  auto doc = base::json::Parse(text);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return base::Status::Invalid("the file must hold a JSON object");
  VEX_RETURN_IF_ERROR(onlyMembers(*doc, "(root)", {"trust"}));
  Policy policy;
  auto trust = doc->find("trust");
  if (trust == doc->end()) return policy;
  if (!trust->is_object()) return invalid("trust", "must be an object");
  VEX_RETURN_IF_ERROR(onlyMembers(*trust, "trust", {"keys", "signed"}));

  if (auto keys = trust->find("keys"); keys != trust->end()) {
    if (!keys->is_array()) return invalid("trust.keys", "must be an array");
    if (keys->size() > kMaxTrustedKeys) {
      return invalid("trust.keys", base::Sprintf("more than %zu keys", kMaxTrustedKeys));
    }
    for (size_t i = 0; i < keys->size(); ++i) {
      auto key = parseKey((*keys)[i], base::Sprintf("trust.keys[%zu]", i), dir_fd);
      if (!key.ok()) return key.status();
      for (const TrustedKey& k : policy.keys_) {
        if (k.name == key->name) {
          return invalid(base::Sprintf("trust.keys[%zu]", i),
                         "the name " + base::Quote(k.name) + " is taken");
        }
      }
      policy.keys_.push_back(std::move(*key));
    }
  }

  auto rules = trust->find("signed");
  if (rules == trust->end()) return policy;
  if (!rules->is_array()) return invalid("trust.signed", "must be an array");
  if (rules->size() > kMaxPolicyRules) {
    return invalid("trust.signed", base::Sprintf("more than %zu rules", kMaxPolicyRules));
  }
  for (size_t i = 0; i < rules->size(); ++i) {
    const Value& v = (*rules)[i];
    const std::string where = base::Sprintf("trust.signed[%zu]", i);
    if (!v.is_object()) return invalid(where, "must be an object");
    VEX_RETURN_IF_ERROR(onlyMembers(v, where, {"registry", "namespace", "keys"}));
    auto reg = stringMember(v, "registry", where);
    if (!reg.ok()) return reg.status();
    if (!*reg) return invalid(where, "\"registry\" is missing");
    if (!validRegistry(**reg)) {
      return invalid(where, "registry " + base::Quote(**reg) + " must be \"host[:port]\" or \"*\"");
    }
    auto ns = stringMember(v, "namespace", where);
    if (!ns.ok()) return ns.status();
    if (*ns && (*ns)->find('/') != std::string::npos) {
      return invalid(where, "namespace " + base::Quote(**ns) + " cannot contain '/'");
    }
    Rule rule{base::ToLowerASCII(**reg), ns->value_or(std::string(kAny)), {}};
    if (auto names = v.find("keys"); names != v.end()) {
      if (!names->is_array() || names->empty())
        return invalid(where, "\"keys\" must be a non-empty array of key names");
      for (const Value& n : *names) {
        if (!n.is_string()) return invalid(where, "\"keys\" must be a non-empty array of key names");
        auto it = std::find_if(policy.keys_.begin(), policy.keys_.end(),
                               [&](const TrustedKey& k) { return k.name == n.get<std::string>(); });
        if (it == policy.keys_.end()) {
          return invalid(where, "no key named " + base::Quote(n.get<std::string>()) + " in trust.keys");
        }
        rule.keys.push_back(static_cast<size_t>(it - policy.keys_.begin()));
      }
    } else {
      if (policy.keys_.empty()) return invalid(where, "a signature is required, but trust.keys names no key");
      for (size_t k = 0; k < policy.keys_.size(); ++k) rule.keys.push_back(k);
    }
    for (const Rule& r : policy.rules_) {
      if (r.registry == rule.registry && r.ns == rule.ns) {
        return invalid(where, "a second rule for registry " + base::Quote(rule.registry) + " and namespace " +
                                  base::Quote(rule.ns));
      }
    }
    policy.rules_.push_back(std::move(rule));
  }
  return policy;
}

base::Result<Policy> Policy::Load(const std::string& project_dir) {
  const std::string name = kProjectFileName;
  const std::string unreadable = base::Sprintf("failed to read project file %s", kProjectFileName);
  base::UniqueFd dir(::open(project_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::ErrnoStatus("open", project_dir, errno).Wrap(unreadable);
  auto text = base::ReadRegularFileAt(dir.get(), name, name, kMaxProjectFileBytes);
  if (!text.ok()) {
    if (text.status().IsNotFound()) return Policy();
    return text.status().Wrap(unreadable);
  }
  auto policy = Parse(*text, dir.get());
  if (!policy.ok()) return policy.status().Wrap(base::Sprintf("invalid project file %s", kProjectFileName));
  return policy;
}

std::optional<std::vector<TrustedKey>> Policy::Required(std::string_view registry,
                                                        std::string_view ns) const {
  const std::string reg = base::ToLowerASCII(registry);
  const Rule* best = nullptr;
  int best_score = -1;
  for (const Rule& r : rules_) {
    const bool reg_named = r.registry == reg;
    const bool ns_named = r.ns == ns;
    if ((!reg_named && r.registry != kAny) || (!ns_named && r.ns != kAny)) continue;
    const int score = (reg_named ? 2 : 0) + (ns_named ? 1 : 0);
    if (score > best_score) best = &r, best_score = score;
  }
  if (best == nullptr) return std::nullopt;
  std::vector<TrustedKey> keys;
  for (size_t k : best->keys) keys.push_back(keys_[k]);
  return keys;
}

}  // namespace vex::trust
