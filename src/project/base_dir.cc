#include "project/base_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/strings.h"

namespace vex::project {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> elementsOf(const std::string& clean) {
  std::vector<std::string> elems;
  for (const std::string& e : base::Split(clean, '/')) {
    if (!e.empty() && e != ".") elems.push_back(e);
  }
  return elems;
}

std::string joined(const std::string& start, const std::vector<std::string>& elems, size_t count) {
  std::string out = start;
  for (size_t i = 0; i < count; ++i) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += elems[i];
  }
  return out;
}

// Why `name` in `dir` could not be opened as a directory without following it.
base::Status notADirectory(int dir, const std::string& name, const std::string& shown, int err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return LinkOnTheWay(shown);
    if (!S_ISDIR(st.st_mode)) return base::Status::Invalid("'" + shown + "' is not a directory");
  }
  return base::ErrnoStatus("open", shown, err);
}

}  // namespace

base::Status LinkOnTheWay(const std::string& path) {
  return base::Status::Invalid("'" + path +
                               "' is a symbolic link, not followed; every directory on the way to an "
                               "installation must be a real directory");
}

base::Result<BaseDir> BaseDir::Open(const std::string& path, bool create) {
  VEX_RETURN_IF_ERROR(base::CheckPathArg("open", path));
  BaseDir dir;
  dir.path_ = base::CleanPath(path.empty() ? "." : path);
  const std::vector<std::string> elems = elementsOf(dir.path_);
  if (dir.path_[0] != '/') {
    dir.fd_ = base::UniqueFd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.fd_.valid()) return base::ErrnoStatus("open", ".", errno);
    VEX_RETURN_IF_ERROR(dir.openRelative("", elems, create));
    return dir;
  }
  // The existing part of an absolute path is the user's, links and all.
  size_t existing = elems.size();
  for (;; --existing) {
    const std::string prefix = joined("/", elems, existing);
    dir.fd_ = base::UniqueFd(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd_.valid()) break;
    if (errno != ENOENT || existing == 0) return base::ErrnoStatus("open", prefix, errno);
  }
  const std::vector<std::string> rest(elems.begin() + static_cast<std::ptrdiff_t>(existing), elems.end());
  VEX_RETURN_IF_ERROR(dir.openRelative(joined("/", elems, existing), rest, create));
  return dir;
}

base::Status BaseDir::openRelative(const std::string& from, const std::vector<std::string>& elems,
                                   bool create) {
  for (size_t i = 0; i < elems.size(); ++i) {
    const std::string& name = elems[i];
    const std::string shown = joined(from, elems, i + 1);
    int fd = ::openat(fd_.get(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd_.get(), name.c_str(), 0755) == 0) {
        made_.push_back(Made{base::UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)), name});
      } else if (errno != EEXIST) {
        return base::ErrnoStatus("mkdir", shown, errno);
      }
      fd = ::openat(fd_.get(), name.c_str(), kDirFlags);
    }
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return base::ErrnoStatus("open", shown, err);
      return notADirectory(fd_.get(), name, shown, err);
    }
    fd_ = base::UniqueFd(fd);
  }
  return base::Status::OK();
}

BaseDir::~BaseDir() {
  // Innermost first; a directory something was put into stays.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace vex::project
