// A text column aligner in the manner of a tab writer: text is written in
// lines whose cells are terminated by '\t'; Flush prints every buffered line
// with each tab-terminated cell padded to the width of its column. The last
// cell of a line (the text after its final tab) is not padded and takes no
// part in the widths. A line without any tab is printed as it is and does not
// take part in the layout, so a rule line can sit between a header and the
// rows it aligns with. Widths count UTF-8 code points (each byte of an invalid
// sequence counts as one).
//
// Not thread-safe: one writer per table.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vex::ui {

class TabWriter {
 public:
  // A column is max(min_width, widest cell + padding) wide; cells are
  // left-aligned and padded with `pad_char`.
  TabWriter(std::ostream& out, size_t min_width, size_t padding, char pad_char);

  // Buffers text; lines end at '\n'.
  void Write(std::string_view text);
  // Prints every buffered line (a final unterminated line too) and clears the
  // buffer; an error when the stream fails.
  base::Status Flush();

 private:
  struct Line {
    std::vector<std::string> cells;  // all but the last were tab-terminated
    bool newline = false;
  };
  void EndLine(bool newline);

  std::ostream& out_;
  size_t min_width_;
  size_t padding_;
  char pad_char_;
  std::vector<Line> lines_;
  std::vector<std::string> cells_;  // the line being written
  std::string cell_;                // the cell being written
};

// Number of code points in `text`, each invalid UTF-8 byte counting as one.
size_t RuneCount(std::string_view text);

}  // namespace vex::ui
