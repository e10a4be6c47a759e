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
  EXPECT_EQ(c.err, "   ✗ failed: boom\n");
}

TEST(PrinterTest, QuietKeepsOnlyErrors) {
  Printer p = NewPrinter(true);
  EXPECT_TRUE(p.IsQuiet());
  Captured c = Capture([&] { PrintAll(p); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "   ✗ failed: boom\n");
}

TEST(PrinterTest, PercentInArgumentsIsNotReinterpreted) {
  Captured c = Capture([] { NewPrinter(false).Info("%s", "100% %d done"); });
  EXPECT_EQ(c.out, "  100% %d done\n");
}

}  // namespace
}  // namespace vex::ui
