// TarWriter: writes a tar stream in the POSIX ustar format, with a PAX
// extended header ahead of an entry whose fields do not fit ustar (long or
// non-ASCII names, large ids, sizes or times). The layer writer uses it for
// skill layers; tests use it to build layers of any entry type.
//
// Not thread-safe; one writer per stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vex::oci {

// One entry's header as the writer stores it.
struct TarHeader {
  std::string name;
  char type = '0';   // '0' file, '1' hard link, '2' symbolic link, '3'/'4' devices, '5' directory, '6' FIFO
  int64_t mode = 0;  // permission bits with set-user-ID, set-group-ID and sticky
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;   // bytes of content that follow (regular files only)
  int64_t mtime = 0;  // seconds since the epoch
  std::string linkname;
  std::string uname;
  std::string gname;
  int64_t devmajor = 0;
  int64_t devminor = 0;
};

class TarWriter {
 public:
  // Receives the stream in order; an error stops the writer's caller.
  using Sink = std::function<base::Status(std::string_view)>;

  explicit TarWriter(Sink sink) : sink_(std::move(sink)) {}

  // The header of the next entry (and its PAX header when one is needed).
  base::Status WriteHeader(const TarHeader& h);
  // Content of the current entry; exactly its size in all, then Pad(size).
  base::Status WriteData(std::string_view data) { return sink_(data); }
  // Zero bytes up to the next block boundary after `size` bytes of content.
  base::Status Pad(int64_t size);
  // The end-of-archive marker: two zero blocks.
  base::Status Close();

 private:
  Sink sink_;
};

}  // namespace vex::oci
