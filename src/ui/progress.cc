// The progress line. One mutex serialises Add64, Finish and the redraws of
// the background task; all drawing happens with it held, one write per draw.
#include "ui/progress.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/strings.h"

namespace vex::ui {

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using std::chrono::milliseconds;

constexpr milliseconds kRedrawInterval{100};
constexpr milliseconds kMinAddRedraw{65};
constexpr int kBarWidth = 40;
constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// Decimal units as the counter shows them: "1.2 MB", "42 kB", " 7 B".
std::string HumanBytes(double n) {
  static const char* const kUnits[] = {" B", " kB", " MB", " GB", " TB", " PB", " EB"};
  if (n < 10) return base::Sprintf("%2.0f", n) + kUnits[0];
  int e = 0;
  double scaled = n;
  while (scaled >= 1000 && e < 6) {
    scaled /= 1000;
    ++e;
  }
  double val = std::floor(n / std::pow(1000.0, e) * 10 + 0.5) / 10;
  return base::Sprintf(val < 10 ? "%.1f" : "%.0f", val) + kUnits[e];
}

// Whole seconds in the compact notation "0s", "42s", "1m5s", "1h0m0s".
std::string CompactSeconds(int64_t secs) {
  if (secs < 60) return base::Sprintf("%llds", static_cast<long long>(secs));
  if (secs < 3600)
    return base::Sprintf("%lldm%llds", static_cast<long long>(secs / 60), static_cast<long long>(secs % 60));
  return base::Sprintf("%lldh%lldm%llds", static_cast<long long>(secs / 3600),
                       static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
}

// Terminal columns of a line: control bytes take none, combining marks and
// variation selectors none, wide East Asian and emoji code points two.
size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, i);
    i += r.length;
    char32_t c = r.rune;
    if (c < 0x20 || c == 0x7f) continue;
    if ((c >= 0x300 && c <= 0x36f) || (c >= 0xfe00 && c <= 0xfe0f) || c == 0x200d) continue;
    bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
                (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
                (c >= 0xff00 && c <= 0xff60) || (c >= 0x1f300 && c <= 0x1faff) || c >= 0x20000;
    width += wide ? 2 : 1;
  }
  return width;
}

}  // namespace

struct ProgressBar::Bar {
  std::ostream* out;
  ProgressBar::Clock clock;
  int64_t total;
  std::string description;
  bool background;
  milliseconds show_after{0};

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // first Add64 seen; the line exists
  bool finished = false;
  bool stopping = false;  // the owner is going away
  TimePoint start;
  TimePoint last_draw;
  int64_t current = 0;
  size_t max_width = 0;
  std::thread ticker;

  ~Bar() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (ticker.joinable()) ticker.join();
  }

  void RunTicker() {
    std::unique_lock<std::mutex> lock(mu);
    while (!finished && !stopping) {
      if (cv.wait_for(lock, kRedrawInterval, [this] { return finished || stopping; })) break;
      DrawLocked(clock());
    }
  }

  std::string Counter(TimePoint now) const {
    std::string text = HumanBytes(static_cast<double>(current));
    if (total > 0) text += "/" + HumanBytes(static_cast<double>(total));
    auto elapsed = now - start;
    // An average over less than one redraw interval says nothing yet.
    if (elapsed >= kRedrawInterval && current > 0) {
      double secs = std::chrono::duration<double>(elapsed).count();
      text += ", " + HumanBytes(static_cast<double>(current) / secs) + "/s";
    }
    return "(" + text + ")";
  }

  std::string Line(TimePoint now) const {
    auto elapsed = now - start;
    if (total > 0) {
      int64_t done = std::min(current, total);
      int percent = static_cast<int>(done * 100 / total);
      int cells = static_cast<int>(done * kBarWidth / total);
      std::string bar;
      for (int i = 0; i < kBarWidth; ++i) bar += i < cells ? "█" : " ";
      return "\r" + description + base::Sprintf("%4d%%", percent) + " |" + bar + "| " + Counter(now) + " ";
    }
    auto ms = std::chrono::duration_cast<milliseconds>(elapsed).count();
    const char* frame = kFrames[(ms / 100) % 10];
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return std::string("\r") + frame + " " + description + " " + Counter(now) + " [" + CompactSeconds(secs) +
           "] ";
  }

  // Nothing to wipe before the first draw.
  std::string Wipe() const { return max_width == 0 ? "" : "\r" + std::string(max_width, ' ') + "\r"; }

  void DrawLocked(TimePoint now) {
    if (!started || finished || now - start < show_after) return;
    std::string line = Line(now);
    std::string text = Wipe() + line;
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
    out->flush();
    max_width = std::max(max_width, DisplayWidth(line));
    last_draw = now;
  }

  void Add(int64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    if (finished) return;
    TimePoint now = clock();
    current += n;
    if (!started) {
      started = true;
      start = now;
      DrawLocked(now);
      if (background) ticker = std::thread([this] { RunTicker(); });
      return;
    }
    if (now - last_draw >= kMinAddRedraw) DrawLocked(now);
  }

  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (finished) return;
      finished = true;
      if (started && max_width > 0) {
        std::string text = Wipe();
        out->write(text.data(), static_cast<std::streamsize>(text.size()));
        out->flush();
      }
    }
    cv.notify_all();
  }
};

std::unique_ptr<ProgressBar> ProgressBar::NewWithStream(int64_t total_bytes, std::string description,
                                                        std::ostream* out, Clock clock, bool background,
                                                        milliseconds show_after) {
  std::unique_ptr<ProgressBar> pb(new ProgressBar());
  pb->quiet_ = false;
  pb->bar_ = std::make_unique<Bar>();
  Bar& b = *pb->bar_;
  b.out = out;
  b.clock = std::move(clock);
  b.total = total_bytes;
  b.description = std::move(description);
  b.background = background;
  b.show_after = show_after;
  return pb;
}

std::unique_ptr<ProgressBar> ProgressBar::New(int64_t total_bytes, std::string description, bool quiet,
                                              milliseconds show_after) {
  if (quiet || !StderrIsTerminal()) return std::unique_ptr<ProgressBar>(new ProgressBar());
  return NewWithStream(
      total_bytes, std::move(description), &std::cerr, [] { return SteadyClock::now(); }, true, show_after);
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

ProgressBar::~ProgressBar() = default;

void ProgressBar::Add64(int64_t n) {
  if (quiet_ || !bar_) return;
  bar_->Add(n);
}

void ProgressBar::Tick() {
  if (quiet_ || !bar_) return;
  std::lock_guard<std::mutex> lock(bar_->mu);
  bar_->DrawLocked(bar_->clock());
}

void ProgressBar::Finish() {
  if (quiet_ || !bar_) return;
  bar_->Finish();
}

}  // namespace vex::ui
