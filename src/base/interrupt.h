// InterruptScope: for the stretch of a command that must clean up after
// itself (a staged installation), SIGINT, SIGTERM and SIGHUP become a request
// to stop instead of an immediate end. The handler only records the signal
// and raises a flag that long operations poll (the registry client's
// transfers, the extraction); the command then undoes its work and calls
// ReraiseIfInterrupted, which ends the process by that signal as its default
// action would, so the caller sees the usual status (130 for Ctrl-C). A
// second signal while cleaning up ends the process at once. The signal stays
// recorded after the scope ends, until the next scope begins, so the
// process's entry can re-raise it once it has said what was left.
//
// One scope at a time, on the main thread. Interrupted() may be read from
// any thread.
#pragma once

#include <atomic>
#include <memory>

namespace vex::base {

class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();  // restores the handlers that were in place
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // The flag the handler raises, for a registry::Context's cancellation.
  static std::shared_ptr<std::atomic<bool>> Flag();
  static bool Interrupted();
  // When a signal was recorded: restores its default action and raises it.
  // Returns only when none was.
  static void ReraiseIfInterrupted();
};

}  // namespace vex::base
