// Layer extraction from arbitrary bytes. The bytes are the downloaded layer
// file in an output directory that sits next to a sibling directory holding
// one sentinel file; whatever the archive holds (absolute names, "..", links
// pointing out, links followed by files of the same name), after extraction
// the parent holds nothing new and the sentinel is untouched.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "fuzz_check.h"
#include "oci/unpacker.h"

namespace fs = std::filesystem;

namespace {

constexpr char kSentinelText[] = "must stay as it is\n";

void RemoveOut(const std::string& out);

struct Paths {
  std::string root;     // parent of everything below
  std::string outside;  // sibling holding the sentinel
  std::string out;      // the output directory, made afresh for each input
  std::string cwd;      // the working directory during extraction, kept empty

  // Runs at exit before the TempDir goes, which could not remove a
  // directory the archive left without permissions.
  ~Paths() {
    if (!out.empty()) RemoveOut(out);
  }
};

const Paths& Dirs() {
  // Statics, not leaks: libFuzzer ends a run with exit(), which removes them.
  static vex::base::TempDir dir = [] {
    auto made = vex::base::TempDir::Create("vex-fuzz-extract-");
    if (!made.ok()) std::abort();
    return std::move(*made);
  }();
  static Paths paths = [] {
    Paths p{dir.path(), dir.path() + "/outside", dir.path() + "/out", dir.path() + "/cwd"};
    if (::mkdir(p.outside.c_str(), 0755) != 0 || ::mkdir(p.cwd.c_str(), 0755) != 0) std::abort();
    if (!vex::base::WriteFileAtomic(p.outside + "/sentinel", kSentinelText, 0644).ok()) std::abort();
    return p;
  }();
  return paths;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

int MakeWritable(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR || type == FTW_DP) ::chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

// Clears the output directory; archives may leave directories without
// write or search permission.
void RemoveOut(const std::string& out) {
  ::chmod(out.c_str(), 0755);
  ::nftw(out.c_str(), MakeWritable, 16, FTW_PHYS);
  std::error_code ec;
  fs::remove_all(out, ec);
  FUZZ_CHECK(!ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Paths& p = Dirs();
  RemoveOut(p.out);
  FUZZ_CHECK(::mkdir(p.out.c_str(), 0755) == 0);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string layer = p.root + "/layer.tar.gz";
  FUZZ_CHECK(vex::base::WriteFileAtomic(layer, bytes, 0644).ok());

  // Relative names must resolve against the output directory, never the
  // working directory: run with an empty one and check it stays empty.
  vex::base::UniqueFd home(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FUZZ_CHECK(home.valid() && ::chdir(p.cwd.c_str()) == 0);
  (void)vex::oci::extractLayer(layer, p.out);
  FUZZ_CHECK(::fchdir(home.get()) == 0);

  FUZZ_CHECK((Names(p.root) == std::set<std::string>{"cwd", "layer.tar.gz", "out", "outside"}));
  FUZZ_CHECK(Names(p.cwd).empty());
  FUZZ_CHECK(Names(p.outside) == std::set<std::string>{"sentinel"});
  struct stat st;
  FUZZ_CHECK(::lstat((p.outside + "/sentinel").c_str(), &st) == 0 && S_ISREG(st.st_mode));
  auto text = vex::base::ReadFile(p.outside + "/sentinel");
  FUZZ_CHECK(text.ok() && *text == kSentinelText);
  FUZZ_CHECK(::lstat(p.outside.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0755);
  return 0;
}
