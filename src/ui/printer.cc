// Printer lines. Each line is formatted completely and then handed to stdio
// in one fwrite followed by a flush, so lines from the printer, the help
// output (iostreams synced with stdio) and the progress line never interleave
// inside a line.
#include "ui/printer.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "ui/display.h"

namespace vex::ui {

namespace {

std::string VFormat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The message carries values from registries, the lock file and skill files;
// it is shown with its control characters escaped (see display.h).
void WriteLine(FILE* stream, std::string_view head, const std::string& message) {
  std::string line;
  line.reserve(head.size() + message.size() + 1);
  line.append(head);
  line += DisplayText(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);  // write failures are ignored by design
  std::fflush(stream);
}

}  // namespace

#define VEX_FORMAT_ARGS(var, fmt)     \
  va_list ap;                         \
  va_start(ap, fmt);                  \
  std::string var = VFormat(fmt, ap); \
  va_end(ap)

void Printer::Step(std::string_view icon, const char* format, ...) const {
  if (quiet_) return;
  VEX_FORMAT_ARGS(message, format);
  WriteLine(stdout, std::string(icon) + " ", message);
}

void Printer::Success(const char* format, ...) const {
  if (quiet_) return;
  VEX_FORMAT_ARGS(message, format);
  WriteLine(stdout, "   \u2713 ", message);
}

void Printer::Warning(const char* format, ...) const {
  if (quiet_ && !warn_to_stderr_) return;
  VEX_FORMAT_ARGS(message, format);
  WriteLine(warn_to_stderr_ ? stderr : stdout, "   \u26A0\uFE0F  ", message);
}

void Printer::Error(const char* format, ...) const {
  VEX_FORMAT_ARGS(message, format);
  WriteLine(stderr, "   \u2717 ", message);
}

void Printer::Hint(const char* format, ...) const {
  VEX_FORMAT_ARGS(message, format);
  WriteLine(stderr, "   hint: ", message);
}

void Printer::Detail(const char* format, ...) const {
  VEX_FORMAT_ARGS(message, format);
  WriteLine(stderr, "      ", message);
}

void Printer::Info(const char* format, ...) const {
  if (quiet_) return;
  VEX_FORMAT_ARGS(message, format);
  WriteLine(stdout, "  ", message);
}

#undef VEX_FORMAT_ARGS

}  // namespace vex::ui
