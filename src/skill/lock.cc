#include "skill/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <limits>

#include "base/clock.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"

namespace vex::skill {

namespace {

using base::json::Value;

base::Status TypeError(const Value& v, std::string_view field, std::string_view want) {
  return base::Status::Invalid(base::Sprintf("cannot unmarshal %s into field %s of type %.*s",
                                             base::json::TypeName(v), base::Quote(field).c_str(),
                                             static_cast<int>(want.size()), want.data()));
}

// Reads a string member; absent or null leaves `out` unchanged.
base::Status ReadString(const Value& object, std::string_view key, std::string* out) {
  const Value* v = base::json::FindMember(object, key);
  if (v == nullptr || v->is_null()) return base::Status::OK();
  if (!v->is_string()) return TypeError(*v, key, "string");
  *out = v->get<std::string>();
  return base::Status::OK();
}

// Reads a boolean member; absent or null leaves `out` unchanged.
base::Status ReadBool(const Value& object, std::string_view key, bool* out) {
  const Value* v = base::json::FindMember(object, key);
  if (v == nullptr || v->is_null()) return base::Status::OK();
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  *out = v->get<bool>();
  return base::Status::OK();
}

base::Status ReadVersion(const Value& object, int64_t* out) {
  const Value* v = base::json::FindMember(object, "version");
  if (v == nullptr || v->is_null()) return base::Status::OK();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return base::Status::OK();
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return base::Status::OK();
  }
  return TypeError(*v, "version", "int");
}

base::Result<SkillLockEntry> DecodeEntry(const Value& v) {
  SkillLockEntry entry;
  if (v.is_null()) return entry;
  if (!v.is_object()) return TypeError(v, "skills", "object");
  VEX_RETURN_IF_ERROR(ReadString(v, "name", &entry.name));
  VEX_RETURN_IF_ERROR(ReadString(v, "version", &entry.version));
  VEX_RETURN_IF_ERROR(ReadString(v, "registry", &entry.registry));
  VEX_RETURN_IF_ERROR(ReadString(v, "namespace", &entry.namespace_));
  VEX_RETURN_IF_ERROR(ReadString(v, "digest", &entry.digest));
  VEX_RETURN_IF_ERROR(ReadString(v, "signed_by", &entry.signed_by));
  VEX_RETURN_IF_ERROR(ReadString(v, "installed_at", &entry.installed_at));
  VEX_RETURN_IF_ERROR(ReadString(v, "install_dir", &entry.install_dir));
  VEX_RETURN_IF_ERROR(ReadBool(v, "pinned", &entry.pinned));
  // "skills/demo/" names the directory "skills/demo" names: every command
  // sees (and a rewritten file records) the one form, so that none takes
  // the slash for one more path element.
  while (entry.install_dir.size() > 1 && entry.install_dir.back() == '/') entry.install_dir.pop_back();
  return entry;
}

base::Result<SkillLock> DecodeLock(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed.ok()) return parsed.status();
  const Value& root = *parsed;
  SkillLock lock;
  lock.version = 0;
  if (!root.is_null()) {
    if (!root.is_object()) return TypeError(root, "(root)", "object");
    VEX_RETURN_IF_ERROR(ReadVersion(root, &lock.version));
    const Value* skills = base::json::FindMember(root, "skills");
    if (skills != nullptr && !skills->is_null()) {
      if (!skills->is_array()) return TypeError(*skills, "skills", "array");
      for (const Value& item : *skills) {
        auto entry = DecodeEntry(item);
        if (!entry.ok()) return entry.status();
        lock.skills.push_back(std::move(entry).value());
      }
    }
  }
  if (lock.version == 0) lock.version = 1;
  return lock;
}

}  // namespace

SkillLockEntry* SkillLock::FindSkill(std::string_view name) {
  for (SkillLockEntry& e : skills) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const SkillLockEntry* SkillLock::FindSkill(std::string_view name) const {
  return const_cast<SkillLock*>(this)->FindSkill(name);
}

SkillLockEntry* SkillLock::FindSkillByNameAndDir(std::string_view name, std::string_view install_dir) {
  for (SkillLockEntry& e : skills) {
    if (e.name == name && e.install_dir == install_dir) return &e;
  }
  return nullptr;
}

const SkillLockEntry* SkillLock::FindSkillByNameAndDir(std::string_view name,
                                                       std::string_view install_dir) const {
  return const_cast<SkillLock*>(this)->FindSkillByNameAndDir(name, install_dir);
}

void SkillLock::AddOrUpdate(SkillLockEntry entry) {
  if (entry.installed_at.empty()) entry.installed_at = base::NowRFC3339();
  for (SkillLockEntry& e : skills) {
    // An entry written before install directories were recorded stands for
    // whichever directory the skill is installed into now.
    if (e.name == entry.name && (e.install_dir.empty() || e.install_dir == entry.install_dir)) {
      e = std::move(entry);
      return;
    }
  }
  skills.push_back(std::move(entry));
}

bool SkillLock::Remove(std::string_view name) {
  for (auto it = skills.begin(); it != skills.end(); ++it) {
    if (it->name == name) {
      skills.erase(it);
      return true;
    }
  }
  return false;
}

base::Result<SkillLockEntry> EntryFromJson(const base::json::Value& v) { return DecodeEntry(v); }

base::json::Value EntryToJson(const SkillLockEntry& entry) {
  Value v = Value::object();
  v["name"] = entry.name;
  v["version"] = entry.version;
  v["registry"] = entry.registry;
  v["namespace"] = entry.namespace_;
  if (!entry.digest.empty()) v["digest"] = entry.digest;
  if (!entry.signed_by.empty()) v["signed_by"] = entry.signed_by;
  v["installed_at"] = entry.installed_at;
  v["install_dir"] = entry.install_dir;
  if (entry.pinned) v["pinned"] = true;
  return v;
}

std::string EncodeLock(const SkillLock& lock) {
  Value v = Value::object();
  v["version"] = lock.version;
  Value skills = Value::array();
  for (const SkillLockEntry& e : lock.skills) skills.push_back(EntryToJson(e));
  v["skills"] = std::move(skills);
  return base::json::Write(v) + "\n";
}

namespace {

// A lock file that is a symbolic link (to a lock shared by several
// checkouts) is followed only to an existing regular file that already reads
// as a lock file: a committed link must not turn a save into a rewrite of
// the user's registry configuration, nor a dangling one into a new file.
base::Status checkLockLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return base::Status::OK();
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string link = path + " is a symbolic link to " + base::Quote(target);
  auto followed = base::FollowLinks(path);
  auto data = followed.ok() ? base::ReadRegularFile(*followed, kMaxLockFileBytes) : followed.status();
  if (!data.ok() && data.status().IsNotFound()) {
    return base::Status::Error(base::ErrorKind::kLockFile, link + ", which does not exist");
  }
  auto doc = data.ok() ? base::json::Parse(*data) : data.status();
  const bool is_lock = doc.ok() && doc->is_object() && doc->contains("version") && (*doc)["version"] == 1 &&
                       doc->contains("skills") && (*doc)["skills"].is_array();
  if (!is_lock) return base::Status::Error(base::ErrorKind::kLockFile, link + ", which is not a lock file");
  return base::Status::OK();
}

}  // namespace

base::Result<SkillLock> LoadLock(const std::string& path) {
  VEX_RETURN_IF_ERROR(checkLockLink(path));
  auto data = base::ReadRegularFile(path, kMaxLockFileBytes);
  if (!data.ok()) {
    if (data.status().IsNotFound()) return SkillLock{};
    return data.status().Wrap(base::ErrorKind::kLockFile, "failed to read lock file");
  }
  auto lock = DecodeLock(*data);
  if (!lock.ok()) return lock.status().Wrap(base::ErrorKind::kLockFile, "failed to parse lock file");
  return lock;
}

base::Status SaveLock(const std::string& path, const SkillLock& lock) {
  base::Status st = base::MkdirAll(base::ParentDir(path), 0755);
  if (!st.ok()) return base::Wrap("failed to create lock file directory", st);
  // Replaced atomically: an interrupted save must leave the previous file, not
  // a truncated one that the next load would reject.
  st = base::WriteFileAtomic(path, EncodeLock(lock), 0644);
  if (!st.ok()) return base::Wrap("failed to write lock file", st);
  return base::Status::OK();
}

namespace {

// A writer killed between creating its temporary file and renaming it leaves
// that file behind. Every writer saves under the directory lock, so while we
// hold it any such file belongs to a dead process and can go.
void RemoveStaleSaves(const std::string& path) {
  std::filesystem::path target(path);
  std::string prefix = "." + target.filename().string() + ".tmp-";
  std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && entry.is_regular_file(ec)) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

base::Status UpdateLockFile(const std::string& link_or_path,
                            const std::function<base::Status(SkillLock&)>& apply) {
  // A lock file that is a symbolic link (to a shared lock) is updated where
  // it leads, and locked there too, once it is known to lead to a lock file.
  VEX_RETURN_IF_ERROR(checkLockLink(link_or_path));
  auto followed = base::FollowLinks(link_or_path);
  if (!followed.ok()) return base::Wrap("failed to write lock file", followed.status());
  const std::string& path = *followed;
  std::string dir = base::ParentDir(path);
  base::Status st = base::MkdirAll(dir, 0755);
  if (!st.ok()) return base::Wrap("failed to create lock file directory", st);
  // The directory, not the file, carries the lock: the file itself is replaced
  // by rename on every save, and a sidecar lock file would be left behind.
  auto held = base::DirLock::Acquire(dir);
  if (!held.ok()) return base::Wrap("failed to lock lock file directory", held.status());
  RemoveStaleSaves(path);
  auto lock = LoadLock(path);
  if (!lock.ok()) return lock.status();
  VEX_RETURN_IF_ERROR(apply(*lock));
  return SaveLock(path, *lock);
}

base::Status CheckInstallName(std::string_view name) {
  const char* reason = nullptr;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    reason = "the installation directory must be a single directory inside the base directory";
  }
  // The lock file is JSON, which holds only UTF-8: such a name would be
  // recorded as another one than the directory it names.
  if (reason == nullptr && !base::IsValidUTF8(name)) reason = "name must be valid UTF-8";
  for (size_t i = 0; reason == nullptr && i < name.size();) {
    base::DecodedRune r = base::DecodeRune(name, i);
    const bool control = r.rune < 0x20 || r.rune == 0x7f || (r.rune >= 0x80 && r.rune <= 0x9f);
    if (control) reason = "name cannot contain control characters";
    i += r.length;
  }
  if (reason == nullptr) return base::Status::OK();
  return base::Status::Invalid("invalid skill name " + base::Quote(name) + ": " + reason);
}

std::string GetInstallDir(std::string_view base_dir, std::string_view skill_name) {
  if (base_dir.empty()) base_dir = "./skills";
  return base::JoinPath(base_dir, skill_name);
}

}  // namespace vex::skill
