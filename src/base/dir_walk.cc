#include "base/dir_walk.h"

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/path.h"

namespace vex::base {

Result<std::vector<std::string>> ListDirSorted(const std::string& dir) {
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) return ErrnoStatus("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return ErrnoStatus("readdirent", dir, errno);
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  return names;
}

namespace {

class Walker {
 public:
  Walker(const TreeWalkOptions& options, const TreeVisitor& visit) : options_(options), visit_(visit) {}

  // The entries of the directory at `path` (whose rel is `rel`).
  Status WalkDir(const std::string& path, const std::string& rel) {
    auto names = ListDirSorted(path);
    if (!names.ok()) return names.status();
    for (const std::string& name : *names) {
      std::string child = !path.empty() && path.back() == '/' ? path + name : path + "/" + name;
      std::string child_rel = rel == "." ? name : rel + "/" + name;
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) return ErrnoStatus("lstat", child, errno);
      VEX_RETURN_IF_ERROR(Visit(child, child_rel, name, st));
    }
    return Status::OK();
  }

  Status Visit(const std::string& path, const std::string& rel, std::string_view name,
               const struct stat& st) {
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && name == options_.skip_dir) return Status::OK();
    const TreeEntry entry{path, rel, name, st};
    if (rel != "." && options_.leave_out && options_.leave_out(entry)) return Status::OK();
    VEX_RETURN_IF_ERROR(visit_(entry));
    return is_dir ? WalkDir(path, rel) : Status::OK();
  }

 private:
  const TreeWalkOptions& options_;
  const TreeVisitor& visit_;
};

}  // namespace

Status WalkTree(const std::string& root, const TreeWalkOptions& options, const TreeVisitor& visit) {
  Walker walker(options, visit);
  const std::string rel = ".";
  if (!options.visit_root) return walker.WalkDir(root, rel);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return ErrnoStatus("lstat", root, errno);
  const std::string name = BaseName(root);
  return walker.Visit(root, rel, name, st);
}

}  // namespace vex::base
