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

  // icon, one space, message (stdout)
  void Step(std::string_view icon, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // "   ✓ " message (stdout)
  void Success(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // "   ⚠️  " message (stdout)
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
};

inline Printer NewPrinter(bool quiet) { return Printer(quiet); }

}  // namespace vex::ui
