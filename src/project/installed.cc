#include "project/installed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/tree.h"
#include "project/base_dir.h"
#include "project/restore_job.h"

namespace vex::project {

namespace {

// The record's text, read without following a link and without blocking on
// a FIFO; nullopt when there is no regular file of a sane size there.
std::optional<std::string> readRecord(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInstalledBytes) {
    return std::nullopt;
  }
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxInstalledBytes)) return std::nullopt;
  }
  return text;
}

InstalledRecord decode(const std::string& text) {
  InstalledRecord record;
  auto doc = base::json::Parse(text);
  if (!doc.ok() || !doc->is_object()) return record;
  const base::json::Value* list = base::json::FindMember(*doc, "installed");
  if (list == nullptr || !list->is_array()) return record;
  for (const base::json::Value& item : *list) {
    // An entry that does not read is one directory less the tool knows it
    // made: kept, whatever is there.
    auto entry = skill::EntryFromJson(item);
    if (!entry.ok() || !item.is_object() || entry->install_dir.empty()) continue;
    entry->install_dir = base::CleanPath(entry->install_dir);
    if (record.Find(entry->install_dir) != nullptr) continue;
    record.entries.push_back(std::move(*entry));
  }
  return record;
}

std::string encode(const InstalledRecord& record) {
  base::json::Value v = base::json::Value::object();
  v["version"] = 1;
  base::json::Value list = base::json::Value::array();
  for (const skill::SkillLockEntry& e : record.entries) list.push_back(skill::EntryToJson(e));
  v["installed"] = std::move(list);
  return base::json::Write(v) + "\n";
}

// Replaces the record with one rename. Not flushed to disk first, unlike
// the lock file: a record that a power loss leaves empty only makes the
// tool keep more, and a flush per installation would cost a restore of many
// skills more than its downloads. Called under the directory's lock, which
// every writer takes, so a temporary file found then is a killed writer's.
void writeRecord(const std::string& path, const std::string& text) {
  const std::string dir = base::ParentDir(path);
  const std::string prefix = std::string(kInstalledFileName) + ".tmp-";
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  if (auto listed = base::ListDirAt(dir_fd.get(), dir); listed.ok()) {
    for (const base::DirEntry& e : *listed) {
      if (e.name.starts_with(prefix)) ::unlinkat(dir_fd.get(), e.name.c_str(), 0);
    }
  }
  auto tmp = base::TempFile::Create(dir, prefix, "", 0644);
  if (!tmp.ok()) return;
  if (!base::WriteAll(tmp->fd(), text).ok() || !tmp->CloseFd().ok()) return;
  if (::rename(tmp->path().c_str(), path.c_str()) == 0) tmp->Keep();
}

// Loads, changes and replaces the record under the lock of its directory.
void change(const std::string& lock_file, const std::function<void(InstalledRecord&)>& apply) {
  // The threads of one run (restore's jobs) take turns here, so that only
  // other processes make one wait for the directory's lock, which is polled.
  static std::mutex turns;
  std::lock_guard<std::mutex> turn(turns);
  const std::string path = InstalledPath(lock_file);
  auto held = base::DirLock::Acquire(base::ParentDir(path));
  if (!held.ok()) return;
  InstalledRecord record;
  if (auto text = readRecord(path)) record = decode(*text);
  const std::string before = encode(record);
  apply(record);
  const std::string after = encode(record);
  if (after == before) return;
  struct stat st {};
  const bool present = ::lstat(path.c_str(), &st) == 0;
  // Never written through a link, nor over something that is not a file.
  if (present && S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return;
  } else if (present && !S_ISREG(st.st_mode)) {
    return;
  }
  writeRecord(path, after);
}

}  // namespace

const skill::SkillLockEntry* InstalledRecord::Find(std::string_view install_dir) const {
  const std::string clean = base::CleanPath(install_dir);
  for (const skill::SkillLockEntry& e : entries) {
    if (e.install_dir == clean) return &e;
  }
  return nullptr;
}

std::string InstalledPath(const std::string& lock_file) {
  return base::JoinPath(base::ParentDir(lock_file), kInstalledFileName);
}

InstalledRecord LoadInstalled(const std::string& lock_file) {
  auto text = readRecord(InstalledPath(lock_file));
  return text ? decode(*text) : InstalledRecord{};
}

void RecordInstalled(const std::string& lock_file, const skill::SkillLockEntry& entry) {
  if (entry.install_dir.empty()) return;
  skill::SkillLockEntry recorded = entry;
  recorded.install_dir = base::CleanPath(entry.install_dir);
  change(lock_file, [&](InstalledRecord& record) {
    for (skill::SkillLockEntry& e : record.entries) {
      if (e.install_dir == recorded.install_dir) {
        e = recorded;
        return;
      }
    }
    record.entries.push_back(recorded);
  });
}

void ForgetInstalled(const std::string& lock_file, const std::string& install_dir) {
  if (install_dir.empty()) return;
  const std::string clean = base::CleanPath(install_dir);
  change(lock_file, [&](InstalledRecord& record) {
    std::erase_if(record.entries, [&](const skill::SkillLockEntry& e) { return e.install_dir == clean; });
  });
}

std::vector<std::string> UnrecordedSkillDirs(const std::vector<skill::SkillLockEntry>& entries) {
  std::set<std::string> locked, bases;
  for (const skill::SkillLockEntry& e : entries) {
    if (!CheckRecordedDir(e).ok()) continue;
    const std::string clean = base::CleanPath(e.install_dir);
    locked.insert(clean);
    bases.insert(base::ParentDir(clean));
  }
  std::vector<std::string> out;
  for (const std::string& b : bases) {
    auto dir = BaseDir::Open(b, /*create=*/false);
    if (!dir.ok()) continue;
    auto listed = base::ListDirAt(dir->fd(), b);
    if (!listed.ok()) continue;
    for (const base::DirEntry& e : *listed) {
      const std::string path = base::JoinPath(b, e.name);
      if (locked.count(path) > 0) continue;
      base::UniqueFd sub(
          ::openat(dir->fd(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!sub.valid() || ::fstatat(sub.get(), "SKILL.md", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
      out.push_back(path);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vex::project
