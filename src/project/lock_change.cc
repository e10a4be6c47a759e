#include "project/lock_change.h"

#include "project/installed.h"

namespace vex::project {

namespace {

bool sameEntry(const skill::SkillLockEntry& a, const skill::SkillLockEntry& b) {
  return a.name == b.name && a.install_dir == b.install_dir;
}

void apply(const LockChange& change, skill::SkillLock& lock) {
  if (change.kind == LockChange::Kind::kRemove) {
    std::erase_if(lock.skills, [&](const skill::SkillLockEntry& e) { return sameEntry(e, change.entry); });
    return;
  }
  if (change.replacing) {
    for (skill::SkillLockEntry& e : lock.skills) {
      if (sameEntry(e, *change.replacing)) {
        e = change.entry;
        return;
      }
    }
  }
  lock.AddOrUpdate(change.entry);
}

// The entry AddOrUpdate(entry) would replace, or nullptr.
const skill::SkillLockEntry* replacedBy(const skill::SkillLock& lock, const skill::SkillLockEntry& entry) {
  for (const skill::SkillLockEntry& e : lock.skills) {
    if (e.name == entry.name && (e.install_dir.empty() || e.install_dir == entry.install_dir)) return &e;
  }
  return nullptr;
}

}  // namespace

bool LockChange::FitsLock(const skill::SkillLock& lock) const {
  // Restore's changes leave the lock file as it is: nothing there to fit.
  if (kind == Kind::kNone || kind == Kind::kForget) return true;
  const skill::SkillLockEntry* now = lock.FindSkillByNameAndDir(entry.name, entry.install_dir);
  if (now != nullptr && *now == entry) return true;  // what it makes
  if (kind == Kind::kRemove) return now == nullptr;
  if (replacing) {
    const skill::SkillLockEntry* old = lock.FindSkillByNameAndDir(replacing->name, replacing->install_dir);
    return old != nullptr && *old == *replacing;
  }
  return replacedBy(lock, entry) == nullptr;
}

base::json::Value LockChange::ToJson() const {
  base::json::Value v = base::json::Value::object();
  // A removal by restore is written as "none" with a mark: a release that
  // knows no such kind then leaves the lock file alone, as it should.
  v["kind"] = kind == Kind::kRemove ? "remove" : kind == Kind::kRecord ? "record" : "none";
  if (kind == Kind::kForget) v["forget"] = true;
  v["entry"] = skill::EntryToJson(entry);
  if (replacing) v["replacing"] = skill::EntryToJson(*replacing);
  return v;
}

base::Result<LockChange> LockChange::FromJson(const base::json::Value& v) {
  if (!v.is_object() || !v.contains("kind") || !v.contains("entry")) {
    return base::Status::Invalid("malformed lock change");
  }
  LockChange change;
  const base::json::Value& kind = v["kind"];
  if (kind == "record") {
    change.kind = Kind::kRecord;
  } else if (kind == "remove") {
    change.kind = Kind::kRemove;
  } else if (kind == "none") {
    const bool forget = v.contains("forget") && v["forget"] == true;
    change.kind = forget ? Kind::kForget : Kind::kNone;
  } else {
    return base::Status::Invalid("malformed lock change");
  }
  auto entry = skill::EntryFromJson(v["entry"]);
  if (!entry.ok()) return entry.status();
  change.entry = std::move(*entry);
  if (v.contains("replacing")) {
    auto replacing = skill::EntryFromJson(v["replacing"]);
    if (!replacing.ok()) return replacing.status();
    change.replacing = std::move(*replacing);
  }
  return change;
}

namespace {

// The installation record's side of a change that has been made.
void record(const std::string& lock_path, const LockChange& change) {
  switch (change.kind) {
    case LockChange::Kind::kRecord:
    case LockChange::Kind::kNone: RecordInstalled(lock_path, change.entry); break;
    case LockChange::Kind::kRemove:
    case LockChange::Kind::kForget: ForgetInstalled(lock_path, change.entry.install_dir); break;
  }
}

}  // namespace

base::Status ApplyLockChange(const std::string& lock_path, const LockChange& change) {
  if (change.kind == LockChange::Kind::kRecord || change.kind == LockChange::Kind::kRemove) {
    base::Status st = skill::UpdateLockFile(lock_path, [&](skill::SkillLock& lock) {
      apply(change, lock);
      return base::Status::OK();
    });
    if (!st.ok()) {
      if (st.IsLockFile()) return st.Wrap("failed to load lock file");
      return st.Wrap("failed to save lock file");
    }
  }
  record(lock_path, change);
  return base::Status::OK();
}

}  // namespace vex::project
