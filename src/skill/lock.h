// The lock file of installed skills (skill-lock.json) and the rule that places
// an installed skill on disk.
//
// SkillLock is the in-memory form of one lock file: plain data, not
// thread-safe. LoadLock/SaveLock read and replace the file; SaveLock replaces
// it atomically, so a crash mid-save leaves the previous file. UpdateLockFile
// additionally serialises concurrent read-modify-write cycles of several
// processes (or threads) on the same file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vex::skill {

// The lock file's name; the commands open it relative to the working directory.
inline constexpr char kLockFileName[] = "skill-lock.json";
// A lock file larger than this is refused rather than read into memory.
inline constexpr int64_t kMaxLockFileBytes = 16 * 1024 * 1024;

// One installed skill. Identity is (name, install_dir).
struct SkillLockEntry {
  std::string name;          // as the user gave it, not the repository-safe form
  std::string version;       // the installed tag
  std::string registry;      // registry host it came from
  std::string namespace_;    // registry namespace ("namespace" is a keyword)
  std::string digest;        // manifest digest; omitted from the file when empty
  // The fingerprint ("sha256:<hex>" of the public key's DER) of the trusted
  // key whose signature of `digest` was checked when it was installed, as
  // the project's trust policy asked; omitted from the file when empty.
  std::string signed_by;
  std::string installed_at;  // RFC 3339 UTC, whole seconds, suffix Z
  std::string install_dir;   // as GetInstallDir formed it
  // Installed by a digest pin ("...:<version>@sha256:<hex>"): update leaves
  // it where it is. Written as "pinned": true, and only then.
  bool pinned = false;

  bool operator==(const SkillLockEntry&) const = default;
};

struct SkillLock {
  int64_t version = 1;
  std::vector<SkillLockEntry> skills;  // in the order first added

  // The first entry named `name`, or nullptr. The pointer is valid until
  // `skills` is next changed.
  SkillLockEntry* FindSkill(std::string_view name);
  const SkillLockEntry* FindSkill(std::string_view name) const;
  // The first entry with that name and exactly that install_dir (an empty
  // install_dir matches only an empty `install_dir`), or nullptr.
  SkillLockEntry* FindSkillByNameAndDir(std::string_view name, std::string_view install_dir);
  const SkillLockEntry* FindSkillByNameAndDir(std::string_view name, std::string_view install_dir) const;
  // Replaces, in place, the first entry with the same name whose install_dir
  // is empty or equal to entry.install_dir; appends otherwise. An empty
  // installed_at is set to the current UTC time first.
  void AddOrUpdate(SkillLockEntry entry);
  // Removes the first entry named `name`; true when one was removed.
  bool Remove(std::string_view name);
};

// Reads `path`. A missing file gives an empty lock (version 1). Errors:
// "failed to read lock file: ...", "failed to parse lock file: ..." (kind
// kLockFile, whatever the cause's); a path
// that is not a regular file (a FIFO, a device) or is larger than
// kMaxLockFileBytes is refused without blocking or reading it whole.
// Keys match without regard to letter case; unknown keys are ignored; a value
// of the wrong JSON type fails. Version 0 becomes 1; a missing or null
// "skills" becomes empty. An install_dir's trailing slashes are dropped
// ("skills/demo/" is "skills/demo").
base::Result<SkillLock> LoadLock(const std::string& path);

// Creates the parent directories (0755) and replaces `path` atomically with
// the encoded lock and a final line break. An existing file keeps its mode; a
// new one gets 0644. A `path` that is a symbolic link stays one: the file it
// leads to is replaced. Errors: "failed to create lock file directory: ...",
// "failed to write lock file: ...".
base::Status SaveLock(const std::string& path, const SkillLock& lock);

// Under an exclusive advisory lock (flock) on the directory that holds `path`
// (created first, 0755): loads the lock file, calls `apply`, and when `apply`
// succeeds saves the result. The lock is released on return. Two processes or
// threads that update the same file through this function never lose each
// other's changes. `apply`'s error is returned unchanged and nothing is saved.
base::Status UpdateLockFile(const std::string& path, const std::function<base::Status(SkillLock&)>& apply);

// The file's text: two-space indented JSON with a final line break.
std::string EncodeLock(const SkillLock& lock);
// One entry in the file's form: keys name, version, registry, namespace,
// digest and signed_by (each only when non-empty), installed_at, install_dir,
// pinned (only when true).
base::json::Value EntryToJson(const SkillLockEntry& entry);
// The entry an object of the file's form holds (keys matched as LoadLock
// matches them).
base::Result<SkillLockEntry> EntryFromJson(const base::json::Value& v);

// `base_dir` (default "./skills" when empty) joined with `skill_name` and
// cleaned lexically: "./skills" + "my-skill" -> "skills/my-skill".
std::string GetInstallDir(std::string_view base_dir, std::string_view skill_name);

// Whatever its source (an argument, a reference, a lock entry that anyone may
// have written), a skill name becomes exactly one directory below the
// installation base: an empty name, ".", "..", a name holding "/" or any
// control character (a NUL would cut the path short at the system call) is
// refused with "invalid skill name %q: ...".
base::Status CheckInstallName(std::string_view name);

}  // namespace vex::skill
