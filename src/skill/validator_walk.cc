#include "skill/validator_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/path.h"

namespace vex::skill::internal {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

base::Status ListNames(const std::string& dir, std::vector<std::string>* names) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return base::ErrnoStatus("open", dir, errno);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return base::ErrnoStatus("readdirent", dir, errno);
      break;
    }
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    names->emplace_back(n);
  }
  std::sort(names->begin(), names->end());  // std::string compares bytes as unsigned char
  return base::Status::OK();
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class Walker {
 public:
  explicit Walker(const WalkVisitor& visit) : visit_(visit) {}

  // `st` is the lstat of `path`, already taken by the caller.
  base::Status Walk(const std::string& path, const std::string& rel, std::string_view name,
                    const struct stat& st) {
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir) {
      visit_(WalkEntry{path, rel, name, false, static_cast<int64_t>(st.st_size)});
      return base::Status::OK();
    }
    // Skipped before listing: an unreadable repository directory is no
    // reason to fail the check of the skill beside it.
    if (name == ".git") return base::Status::OK();
    std::vector<std::string> names;
    VEX_RETURN_IF_ERROR(ListNames(path, &names));
    visit_(WalkEntry{path, rel, name, true, static_cast<int64_t>(st.st_size)});
    for (const std::string& child : names) {
      std::string child_path = base::JoinPath(path, child);
      std::string child_rel = rel == "." ? child : rel + "/" + child;
      struct stat cst;
      if (::lstat(child_path.c_str(), &cst) != 0) return base::ErrnoStatus("lstat", child_path, errno);
      VEX_RETURN_IF_ERROR(Walk(child_path, child_rel, child, cst));
    }
    return base::Status::OK();
  }

 private:
  const WalkVisitor& visit_;
};

}  // namespace

base::Status WalkSkillTree(const std::string& root, const WalkVisitor& visit) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return base::ErrnoStatus("lstat", root, errno);
  std::string rel = ".";
  return Walker(visit).Walk(root, rel, BaseName(root), st);
}

}  // namespace vex::skill::internal
