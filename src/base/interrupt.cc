#include "base/interrupt.h"

#include <signal.h>

namespace vex::base {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];

std::atomic<bool> g_flag{false};
std::atomic<int> g_signal{0};
struct sigaction g_previous[kCount];
bool g_installed[kCount];

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void OnSignal(int sig) {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
  g_flag.store(true);
}

}  // namespace

InterruptScope::InterruptScope() {
  g_flag.store(false);
  g_signal.store(0);
  for (size_t i = 0; i < kCount; ++i) {
    g_installed[i] = false;
    struct sigaction old {};
    if (::sigaction(kSignals[i], nullptr, &old) != 0) continue;
    // A command run under nohup keeps ignoring SIGHUP.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = OnSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESETHAND;  // a second signal takes its default course
    if (::sigaction(kSignals[i], &act, &g_previous[i]) == 0) g_installed[i] = true;
  }
}

InterruptScope::~InterruptScope() {
  for (size_t i = 0; i < kCount; ++i) {
    if (g_installed[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
}

std::shared_ptr<std::atomic<bool>> InterruptScope::Flag() {
  // Aliases the static flag; nothing is owned.
  return std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &g_flag);
}

bool InterruptScope::Interrupted() { return g_flag.load(); }

void InterruptScope::ReraiseIfInterrupted() {
  const int sig = g_signal.load();
  if (sig == 0) return;
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace vex::base
