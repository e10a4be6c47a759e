// GzipReader: the decompressed bytes of a gzip stream (RFC 1952). Members
// that follow one another are read as one stream; bytes after a member that
// do not start another one are ignored. Every member's trailer is checked:
// the CRC-32 and the length of what it decompressed to.
//
// Errors use the wording people know from Go's compress/gzip:
// "gzip: invalid header", "gzip: invalid checksum", "unexpected EOF" (the
// stream ends early), "flate: corrupt input before offset N".
//
// Not thread-safe; one reader per stream.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/status.h"

namespace vex::oci {

class GzipReader {
 public:
  // Reads up to n compressed bytes into buf; 0 means the end of the input.
  using Source = std::function<base::Result<size_t>(char* buf, size_t n)>;

  explicit GzipReader(Source source);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads and checks the first member's header.
  base::Status Open();
  // Up to n decompressed bytes; 0 at the end of the last member, once its
  // trailer has been checked.
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vex::oci
