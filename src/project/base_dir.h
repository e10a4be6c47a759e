// The directory that installations go into (the base, "./skills" unless
// --dir says otherwise), reached without following a symbolic link on the
// way: a cloned project may hold links of anyone's making, and a link at
// "skills" or above must not send an installation into the user's home.
//
// A relative base is opened one element at a time from the working
// directory with O_NOFOLLOW | O_DIRECTORY, missing elements made with
// mkdirat; everything below works relative to the descriptor it gives. An
// absolute base is the user's own path: its existing part is opened as the
// system resolves it, and only the elements still to be made follow the
// rule above.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/status.h"

namespace vex::project {

class BaseDir {
 public:
  // Opens `path`. With create, missing directories are made (0755 before
  // the umask) and taken away again by the destructor unless Keep() is
  // called; without, a missing one fails with kind kNotFound. A link on the
  // way reads "'<path>' is a symbolic link, not followed; ...", a file
  // "'<path>' is not a directory".
  static base::Result<BaseDir> Open(const std::string& path, bool create);

  BaseDir(BaseDir&&) = default;
  BaseDir& operator=(BaseDir&&) = default;
  ~BaseDir();

  int fd() const { return fd_.get(); }
  // The path as given, cleaned, for messages.
  const std::string& path() const { return path_; }
  // The directories made by Open stay.
  void Keep() { made_.clear(); }

 private:
  BaseDir() = default;
  struct Made {
    base::UniqueFd parent;
    std::string name;
  };
  base::Status openRelative(const std::string& from, const std::vector<std::string>& elems, bool create);

  base::UniqueFd fd_;
  std::string path_;
  std::vector<Made> made_;  // outermost first
};

// The error for a symbolic link met on the way to an installation.
base::Status LinkOnTheWay(const std::string& path);

}  // namespace vex::project
