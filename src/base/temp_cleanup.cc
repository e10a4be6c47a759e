#include "base/temp_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace vex::base {

namespace {

constexpr int kSlots = 16;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Slot {
  std::atomic<bool> used{false};
  char path[PATH_MAX] = {};
};

Slot g_slots[kSlots];
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

int SignalIndex(int sig) {
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (kSignals[i] == sig) return static_cast<int>(i);
  }
  return -1;
}

// Only async-signal-safe calls: unlink, sigaction, raise.
void OnSignal(int sig) {
  for (Slot& slot : g_slots) {
    if (slot.used.load(std::memory_order_acquire)) ::unlink(slot.path);
  }
  int i = SignalIndex(sig);
  if (i >= 0) {
    ::sigaction(sig, &g_previous[i], nullptr);
  } else {
    ::signal(sig, SIG_DFL);
  }
  ::raise(sig);
}

// Installs the handler once, leaving alone signals the process ignores
// (a command run under nohup keeps ignoring SIGHUP).
void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
      struct sigaction old {};
      if (::sigaction(kSignals[i], nullptr, &old) != 0) continue;
      if (old.sa_handler == SIG_IGN) continue;
      g_previous[i] = old;
      struct sigaction act {};
      act.sa_handler = OnSignal;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESETHAND;
      ::sigaction(kSignals[i], &act, nullptr);
    }
  });
}

int Register(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  InstallHandlers();
  static std::mutex mu;  // serialises claims; the handler only reads
  std::lock_guard<std::mutex> lock(mu);
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].used.load(std::memory_order_relaxed)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].used.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) g_slots[slot].used.store(false, std::memory_order_release);
}

}  // namespace

base::Result<ScopedTempFile> ScopedTempFile::Create(std::string_view prefix, std::string_view suffix) {
  // O_TMPFILE fails on file systems without it (EOPNOTSUPP, EISDIR on old
  // kernels); /proc may be missing in a sandbox. Either way the named form
  // serves, and its error names the path when the directory itself is bad.
  base::UniqueFd fd(::open(base::TempDirPath().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) {
    ScopedTempFile unnamed(std::move(fd));
    struct stat st {};
    if (::stat(unnamed.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) return unnamed;
  }
  return CreateNamed(prefix, suffix);
}

base::Result<ScopedTempFile> ScopedTempFile::CreateNamed(std::string_view prefix, std::string_view suffix) {
  auto file = base::TempFile::Create(base::TempDirPath(), prefix, suffix);
  if (!file.ok()) return file.status();
  int slot = Register(file->path());
  return ScopedTempFile(std::move(*file), slot);
}

ScopedTempFile::ScopedTempFile(base::TempFile file, int slot)
    : file_(std::move(file)), path_(file_->path()), slot_(slot) {}

ScopedTempFile::ScopedTempFile(base::UniqueFd unnamed)
    : fd_(std::move(unnamed)), path_("/proc/self/fd/" + std::to_string(fd_.get())) {}

ScopedTempFile::ScopedTempFile(ScopedTempFile&& other) noexcept
    : file_(std::move(other.file_)),
      fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      slot_(other.slot_) {
  other.file_.reset();
  other.path_.clear();
  other.slot_ = -1;
}

ScopedTempFile::~ScopedTempFile() { Remove(); }

int ScopedTempFile::fd() const { return file_ ? file_->fd() : fd_.get(); }

base::Status ScopedTempFile::DoneWriting() {
  if (file_) return file_->CloseFd();
  return base::Status::OK();
}

void ScopedTempFile::Remove() {
  if (file_) file_->Remove();
  file_.reset();
  fd_.reset();
  path_.clear();
  Unregister(slot_);
  slot_ = -1;
}

}  // namespace vex::base
