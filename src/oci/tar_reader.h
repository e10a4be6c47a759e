// A streaming reader of tar archives (V7, ustar, PAX and GNU) that reports
// each entry's type flag as stored, so that the extractor, not the reader,
// decides what a type means: some readers turn unknown and
// contiguous-file types into regular files.
//
// Meta records (PAX extended and global headers, GNU long names and long
// link names) are consumed and applied to the entry they precede. The end of
// the archive is two zero blocks, one zero block followed by the end of the
// stream, or the end of the stream at a header boundary. Errors use the
// wording people know from Go's archive/tar: "unexpected EOF",
// "archive/tar: invalid tar header", "archive/tar: header field too long".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"

namespace vex::oci {

struct TarEntry {
  std::string name;      // as stored (prefix joined, PAX or GNU long name applied)
  std::string linkname;  // link target of link entries
  char type = '0';       // type flag; an old-style NUL is already '0' or, for a name ending in "/", '5'
  int64_t size = 0;      // bytes of content that Read gives
  int64_t mode = 0;      // permission and type bits as stored in the header
};

class TarReader {
 public:
  // Reads up to n bytes into buf; 0 means the end of the stream.
  using Source = std::function<base::Result<size_t>(char* buf, size_t n)>;

  explicit TarReader(Source source) : source_(std::move(source)) {}

  // Moves to the next entry, skipping what is left of the current one.
  // false at the end of the archive.
  base::Result<bool> Next(TarEntry* entry);

  // Reads the current entry's content; 0 at its end. A stream ending early
  // gives "unexpected EOF".
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  enum class Fill { kFull, kEmpty };  // a whole block read, or the stream ended before it
  base::Result<Fill> readBlock(char* block);
  base::Status skip(int64_t n);
  base::Result<bool> readHeader(TarEntry* entry);
  base::Result<std::string> readSpecial();

  Source source_;
  int64_t remaining_ = 0;  // content bytes of the current entry not yet read
  int64_t padding_ = 0;    // bytes up to the next block boundary after them
};

}  // namespace vex::oci
