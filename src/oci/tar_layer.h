// Writing a skill directory as the artifact's layer: a tar stream (ustar
// headers, PAX extended headers where a field does not fit) compressed with
// gzip at level 6 (GzipWriter: large layers on several threads, the same
// bytes whatever their number), its SHA-256 and length taken while it is
// written so the file never has to be read back.
//
// One call per layer; the callbacks run on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"

namespace vex::oci {

struct LayerDigest {
  std::string digest;  // "sha256:<hex>" of the compressed stream
  int64_t size = 0;    // bytes of the compressed stream
};

struct LayerCallbacks {
  // Entries left out (devices, pipes, sockets), by their name in the layer.
  std::function<void(const std::string&)> on_skip;
  // Bytes of file content just packed (called as they are read).
  std::function<void(int64_t)> on_packed;
  // Compression threads; 0: as many as the cores this process may use.
  int threads = 0;
};

// Walks source_dir (itself followed when it is a symbolic link) depth first,
// names in byte order, a directory's entry before its contents, leaving out
// every directory named ".git". Regular files and directories are stored
// with their permission bits, owner, group and mtime rounded to the second;
// a symbolic link is stored as a link entry with its own target and never
// followed. Other entries (devices, pipes, sockets) are left out and named
// to on_skip. Writes the gzip stream to fd; the caller closes fd.
base::Result<LayerDigest> WriteSkillLayer(const std::string& source_dir, int fd,
                                          const LayerCallbacks& callbacks);

}  // namespace vex::oci
