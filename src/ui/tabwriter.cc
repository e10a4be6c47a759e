#include "ui/tabwriter.h"

#include <algorithm>

#include "base/strings.h"

namespace vex::ui {

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += base::DecodeRune(text, i).length) ++n;
  return n;
}

TabWriter::TabWriter(std::ostream& out, size_t min_width, size_t padding, char pad_char)
    : out_(out), min_width_(min_width), padding_(padding), pad_char_(pad_char) {}

void TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      cells_.push_back(std::move(cell_));
      cell_.clear();
    } else if (c == '\n') {
      EndLine(true);
    } else {
      cell_ += c;
    }
  }
}

void TabWriter::EndLine(bool newline) {
  Line line;
  line.cells = std::move(cells_);
  line.cells.push_back(std::move(cell_));
  line.newline = newline;
  lines_.push_back(std::move(line));
  cells_.clear();
  cell_.clear();
}

base::Status TabWriter::Flush() {
  if (!cells_.empty() || !cell_.empty()) EndLine(false);
  std::vector<size_t> widths;
  for (const Line& line : lines_) {
    for (size_t c = 0; c + 1 < line.cells.size(); ++c) {
      if (widths.size() <= c) widths.push_back(min_width_);
      widths[c] = std::max(widths[c], RuneCount(line.cells[c]) + padding_);
    }
  }
  std::string text;
  for (const Line& line : lines_) {
    for (size_t c = 0; c + 1 < line.cells.size(); ++c) {
      text += line.cells[c];
      size_t width = RuneCount(line.cells[c]);
      if (width < widths[c]) text.append(widths[c] - width, pad_char_);
    }
    text += line.cells.back();
    if (line.newline) text += '\n';
  }
  lines_.clear();
  out_ << text;
  out_.flush();
  if (!out_) return base::Status::IOError("write error on output stream");
  return base::Status::OK();
}

}  // namespace vex::ui
