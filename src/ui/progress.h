// ProgressBar: a byte counter with a spinner on standard error while a skill
// is packed, uploaded, downloaded or extracted. Add64 and Finish may be
// called from any thread; the bar serialises them and its own 100 ms redraws
// with one mutex.
//
// Only a terminal gets the line: when standard error is not one (a log, a
// pipe, a CI job), New makes a bar that draws nothing, as git, skopeo and
// docker do; the step and success lines of the commands are unaffected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace vex::ui {

class ProgressBar {
 public:
  // totalBytes <= 0 selects the unknown-total spinner form (callers pass -1).
  // With show_after, nothing is drawn until that long after the first
  // Add64, so work that ends sooner leaves no trace.
  static std::unique_ptr<ProgressBar> New(int64_t total_bytes, std::string description, bool quiet,
                                          std::chrono::milliseconds show_after = {});
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The time source of a bar; tests inject a manual one.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A bar drawing on `out` with time from `clock`. With `background` false no
  // redraw task runs and the owner calls Tick() in its place.
  static std::unique_ptr<ProgressBar> NewWithStream(int64_t total_bytes, std::string description,
                                                    std::ostream* out, Clock clock, bool background,
                                                    std::chrono::milliseconds show_after = {});

  void Add64(int64_t n);
  // One redraw as the background task does it every 100 ms.
  void Tick();
  // Completes the bar and wipes its line; harmless to call twice.
  void Finish();

  struct Bar;  // the terminal bar (implementation detail)

 private:
  ProgressBar() = default;
  std::unique_ptr<Bar> bar_;  // absent when quiet
  bool quiet_ = true;
};

inline std::unique_ptr<ProgressBar> NewProgressBar(int64_t total_bytes, std::string description, bool quiet,
                                                   std::chrono::milliseconds show_after = {}) {
  return ProgressBar::New(total_bytes, std::move(description), quiet, show_after);
}

// Whether standard error is a terminal, where progress lines are drawn.
bool StderrIsTerminal();

}  // namespace vex::ui
