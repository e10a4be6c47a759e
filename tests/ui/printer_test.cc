// Printer line shapes, streams and the quiet rule, captured at the file
// descriptor level as the user would see them.
#include "ui/printer.h"

#include <gtest/gtest.h>

namespace vex::ui {
namespace {

struct Captured {
  std::string out;
  std::string err;
};

template <typename F>
Captured Capture(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  Captured c;
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

void PrintAll(const Printer& p) {
  p.Step("📦", "Packing %s", "skill");
  p.Success("Published %d layers", 2);
  p.Warning("careful: %s", "x");
  p.Error("failed: %s", "boom");
  p.Detail("modified: %s", "a.md");
  p.Info("Digest: %s", "sha256:abc");
  p.Info("%s", "");
  p.Success("✓ already %s", "done");
}

TEST(PrinterTest, LineShapes) {
  Captured c = Capture([] { PrintAll(NewPrinter(false)); });
  EXPECT_EQ(c.out,
            "📦 Packing skill\n"
            "   ✓ Published 2 layers\n"
            "   \u26A0\uFE0F  careful: x\n"
            "  Digest: sha256:abc\n"
            "  \n"
            "   ✓ ✓ already done\n");
  EXPECT_EQ(c.err, "   ✗ failed: boom\n      modified: a.md\n");
}

TEST(PrinterTest, QuietKeepsOnlyErrors) {
  Printer p = NewPrinter(true);
  EXPECT_TRUE(p.IsQuiet());
  Captured c = Capture([&] { PrintAll(p); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "   ✗ failed: boom\n      modified: a.md\n");
}

// Beside a report document on standard output only warnings and errors
// are said, both on standard error; quiet leaves the errors.
TEST(PrinterTest, ReportPrinterKeepsStandardOutputForTheDocument) {
  Captured c = Capture([] { PrintAll(Printer::ForReport(false)); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "   \u26A0\uFE0F  careful: x\n   ✗ failed: boom\n      modified: a.md\n");
  c = Capture([] { PrintAll(Printer::ForReport(true)); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "   ✗ failed: boom\n      modified: a.md\n");
}

TEST(PrinterTest, PercentInArgumentsIsNotReinterpreted) {
  Captured c = Capture([] { NewPrinter(false).Info("%s", "100% %d done"); });
  EXPECT_EQ(c.out, "  100% %d done\n");
}

// A value from a registry or a lock file cannot move the cursor, erase the
// line or write the clipboard: every line shows its control characters.
TEST(PrinterTest, ControlCharactersInValuesAreShownEscaped) {
  const std::string tag = "9.9.9\x1b[1A\x1b[2K\r   \u2713 Latest version: 6.6.6\x1b]52;c;aGk=\x07";
  Captured c = Capture([&] {
    Printer p = NewPrinter(false);
    p.Success("Latest version: %s", tag.c_str());
    p.Error("Install failed: %s",
            "denied\n\xc2\x9b"
            "2J");
    p.Info("tab\tkept");
  });
  EXPECT_EQ(c.out,
            "   \u2713 Latest version: 9.9.9\\x1b[1A\\x1b[2K\\x0d   \u2713 Latest version: "
            "6.6.6\\x1b]52;c;aGk=\\x07\n"
            "  tab\tkept\n");
  EXPECT_EQ(c.err, "   \u2717 Install failed: denied\\x0a\\u009b2J\n");
}

}  // namespace
}  // namespace vex::ui
