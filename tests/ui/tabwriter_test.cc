#include "ui/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vex::ui {
namespace {

std::string Align(const std::string& input, size_t min_width = 0, size_t padding = 2) {
  std::ostringstream out;
  TabWriter w(out, min_width, padding, ' ');
  w.Write(input);
  EXPECT_TRUE(w.Flush().ok());
  return out.str();
}

TEST(TabWriterTest, ColumnsTakeWidestCellPlusPaddingLastCellUnpadded) {
  EXPECT_EQ(Align("A\tBB\tC\nlonger\tx\ty\n"),
            "A       BB  C\n"
            "longer  x   y\n");
}

TEST(TabWriterTest, LineWithoutTabIsVerbatimAndDoesNotSplitTable) {
  EXPECT_EQ(Align("H\tX\n----------------\nlong-name\tv\n"),
            "H          X\n"
            "----------------\n"
            "long-name  v\n");
}

TEST(TabWriterTest, WidthCountsCodePoints) {
  EXPECT_EQ(Align("caf\xc3\xa9\tx\nab\ty\n"),
            "caf\xc3\xa9  x\n"
            "ab    y\n");
  EXPECT_EQ(RuneCount("\xe2\x94\x80\xe2\x94\x80"), 2u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);
}

TEST(TabWriterTest, MinimumWidthEmptyCellsAndUnterminatedLine) {
  EXPECT_EQ(Align("a\tb\n\tc\nlast", 4, 1),
            "a   b\n"
            "    c\n"
            "last");
}

TEST(TabWriterTest, WritesMaySplitCellsAcrossCalls) {
  std::ostringstream out;
  TabWriter w(out, 0, 2, ' ');
  w.Write("ab");
  w.Write("c\td");
  w.Write("\nx\ty\n");
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(out.str(), "abc  d\nx    y\n");
}

TEST(TabWriterTest, FlushReportsStreamFailure) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  TabWriter w(out, 0, 2, ' ');
  w.Write("a\tb\n");
  EXPECT_FALSE(w.Flush().ok());
}

}  // namespace
}  // namespace vex::ui
