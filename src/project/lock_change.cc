#include "project/lock_change.h"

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

}  // namespace

base::json::Value LockChange::ToJson() const {
  base::json::Value v = base::json::Value::object();
  v["kind"] = kind == Kind::kRemove ? "remove" : kind == Kind::kNone ? "none" : "record";
  v["entry"] = skill::EntryToJson(entry);
  if (replacing) v["replacing"] = skill::EntryToJson(*replacing);
  return v;
}

base::Result<LockChange> LockChange::FromJson(const base::json::Value& v) {
  if (!v.is_object() || !v.contains("kind") || !v.contains("entry")) {
    return base::Status::Invalid("malformed lock change");
  }
  LockChange change;
  change.kind = v["kind"] == "remove" ? Kind::kRemove : v["kind"] == "none" ? Kind::kNone : Kind::kRecord;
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

base::Status ApplyLockChange(const std::string& lock_path, const LockChange& change) {
  if (change.kind == LockChange::Kind::kNone) return base::Status::OK();
  base::Status st = skill::UpdateLockFile(lock_path, [&](skill::SkillLock& lock) {
    apply(change, lock);
    return base::Status::OK();
  });
  if (st.ok()) return st;
  if (st.IsLockFile()) return st.Wrap("failed to load lock file");
  return st.Wrap("failed to save lock file");
}

}  // namespace vex::project
