// Printer: the step, success, warning, error and info lines of a command run.
// Each line is formatted first and written in one write; quiet drops all but
// error lines. The formatted message is always one line: control characters
// in it (from untrusted values) are shown escaped, as DisplayText does. No
// lock: call from the command's thread.
#pragma once

#include <string_view>

namespace vex::ui {

class Printer {
 public:
  explicit Printer(bool quiet) : quiet_(quiet) {}

  // For a run whose standard output carries a report document (JSON or
  // YAML): step, success and info lines are dropped, warning lines go to
  // standard error (unless quiet), so that the document is alone there.
  static Printer ForReport(bool quiet) {
    Printer p(true);
    p.warn_to_stderr_ = !quiet;
    return p;
  }

  // icon, one space, message (stdout)
  void Step(std::string_view icon, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // "   ✓ " message (stdout)
  void Success(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // "   ⚠️  " message (stdout; stderr for a report printer)
  void Warning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // "   ✗ " message (stderr, also when quiet)
  void Error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // "  " message (stdout)
  void Info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // "   hint: " message (stderr, also when quiet): what to do about the error
  // line before it
  void Hint(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // "      " message (stderr, also when quiet): one detail of the error line
  // before it, on the same stream so that the two stay together
  void Detail(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  bool IsQuiet() const { return quiet_; }

 private:
  bool quiet_;
  bool warn_to_stderr_ = false;  // a report printer's warnings
};

inline Printer NewPrinter(bool quiet) { return Printer(quiet); }

}  // namespace vex::ui
