#include "base/path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"

namespace vex::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements that cannot be resolved
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Status MakeDirs(const std::string& dir, mode_t mode, std::vector<std::string>* made) {
  VEX_RETURN_IF_ERROR(CheckPathArg("mkdir", dir));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return ErrnoStatus("mkdir", dir, ENOTDIR);
  }
  std::string parent = ParentDir(dir);
  if (parent != dir && parent != "." && parent != "/") VEX_RETURN_IF_ERROR(MakeDirs(parent, mode, made));
  if (::mkdir(dir.c_str(), mode) == 0) {
    if (made != nullptr) made->push_back(dir);
  } else if (errno != EEXIST) {
    return ErrnoStatus("mkdir", dir, errno);
  }
  return Status::OK();
}

Status MkdirAll(const std::string& dir, mode_t mode) { return MakeDirs(dir, mode, nullptr); }

Result<std::string> WorkingDir() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return ErrnoStatus("stat", ".", errno);
  const char* pwd = std::getenv("PWD");
  struct stat named;
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &named) == 0 && named.st_dev == dot.st_dev &&
      named.st_ino == dot.st_ino) {
    return std::string(pwd);
  }
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return ErrnoStatus("getwd", "", errno);
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cwd;
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  auto cwd = WorkingDir();
  if (!cwd.ok()) return cwd.status();
  return JoinPath(*cwd, path);
}

}  // namespace vex::base
