#include "project/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "skill/lock.h"

namespace vex::project {

namespace {

constexpr char kJournal[] = "journal";
constexpr char kJournalTmp[] = "journal.tmp";
// A journal is a few hundred bytes; anything larger is not ours.
constexpr size_t kMaxJournalBytes = 1 << 20;

base::json::Value toJson(const Journal& j) {
  base::json::Value v = base::json::Value::object();
  v["target"] = j.target;
  v["key"] = j.key;
  v["lock_file"] = j.lock_file;
  v["change"] = j.change.ToJson();
  if (j.placed) {
    v["placed"] = {{"dev", static_cast<uint64_t>(j.placed->dev)},
                   {"ino", static_cast<uint64_t>(j.placed->ino)}};
  }
  return v;
}

base::Result<Journal> fromJson(const base::json::Value& v) {
  base::Status malformed = base::Status::Invalid("malformed journal");
  if (!v.is_object()) return malformed;
  for (const char* key : {"target", "key", "lock_file"}) {
    if (!v.contains(key) || !v[key].is_string()) return malformed;
  }
  if (!v.contains("change")) return malformed;
  Journal j;
  j.target = v["target"].get<std::string>();
  // The target is renamed to and from inside the base directory: one name,
  // as every installation's is, never a way out of it.
  if (!skill::CheckInstallName(j.target).ok()) return malformed;
  j.key = v["key"].get<std::string>();
  j.lock_file = v["lock_file"].get<std::string>();
  auto change = LockChange::FromJson(v["change"]);
  if (!change.ok()) return change.status();
  j.change = std::move(*change);
  if (v.contains("placed")) {
    const auto& p = v["placed"];
    if (!p.is_object() || !p.contains("dev") || !p.contains("ino") || !p["dev"].is_number_unsigned() ||
        !p["ino"].is_number_unsigned()) {
      return malformed;
    }
    j.placed =
        DirId{static_cast<dev_t>(p["dev"].get<uint64_t>()), static_cast<ino_t>(p["ino"].get<uint64_t>())};
  }
  return j;
}

}  // namespace

base::Status WriteJournal(int dir, const Journal& journal) {
  const std::string text = base::json::Write(toJson(journal), {.indent = 0});
  base::UniqueFd fd(::openat(dir, kJournalTmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::ErrnoStatus("open", kJournalTmp, errno);
  VEX_RETURN_IF_ERROR(base::WriteAll(fd.get(), text));
  if (::fsync(fd.get()) != 0) return base::ErrnoStatus("sync", kJournalTmp, errno);
  VEX_RETURN_IF_ERROR(fd.Close());
  if (::renameat(dir, kJournalTmp, dir, kJournal) != 0) return base::ErrnoStatus("rename", kJournal, errno);
  if (::fsync(dir) != 0) return base::ErrnoStatus("sync", kJournal, errno);
  return base::Status::OK();
}

base::Result<std::optional<Journal>> ReadJournal(int dir) {
  base::UniqueFd fd(::openat(dir, kJournal, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<Journal>();
    return base::ErrnoStatus("open", kJournal, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxJournalBytes) {
    return base::Status::Invalid("malformed journal");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::ErrnoStatus("read", kJournal, n < 0 ? errno : EIO);
    got += static_cast<size_t>(n);
  }
  auto doc = base::json::Parse(text);
  if (!doc.ok()) return doc.status();
  auto journal = fromJson(*doc);
  if (!journal.ok()) return journal.status();
  return std::optional<Journal>(std::move(*journal));
}

void DropJournal(int dir) { ::unlinkat(dir, kJournal, 0); }

}  // namespace vex::project
