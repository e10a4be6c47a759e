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
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace vex::oci {

struct LayerDigest {
  std::string digest;      // "sha256:<hex>" of the compressed stream
  int64_t size = 0;        // bytes of the compressed stream
  int64_t files = 0;       // regular files stored
  int64_t file_bytes = 0;  // their bytes together
};

struct LayerCallbacks {
  // Entries left out (devices, pipes, sockets), by their name in the layer.
  std::function<void(const std::string&)> on_skip;
  // Bytes of file content just packed (called as they are read).
  std::function<void(int64_t)> on_packed;
  // Compression threads; 0: as many as the cores this process may use.
  int threads = 0;
  // A SOURCE_DATE_EPOCH: when set, the headers say nothing of the machine
  // or the checkout: every mtime is clamped to it, owner and group are 0
  // with empty names, and modes are 0755 for directories and for files
  // with an execute bit, 0644 for other files, 0777 for links. The same
  // tree then gives the same bytes anywhere.
  std::optional<int64_t> source_date_epoch;
};

// Walks source_dir (itself followed when it is a symbolic link) depth first,
// names in byte order, a directory's entry before its contents, leaving out
// every directory named ".git" and what the skill's .skillignore leaves out
// (skill::IgnoreRules::LeavesOut). Regular files and directories are stored
// with their permission bits, owner, group and mtime rounded to the second;
// a symbolic link is stored as a link entry with its own target and never
// followed. Other entries (devices, pipes, sockets) are left out and named
// to on_skip. Writes the gzip stream to fd; the caller closes fd.
base::Result<LayerDigest> WriteSkillLayer(const std::string& source_dir, int fd,
                                          const LayerCallbacks& callbacks);

// One entry as WriteSkillLayer stores it.
struct PackedEntry {
  std::string path;      // the name in the layer
  char type = '0';       // '0' file, '5' directory, '2' symbolic link
  int64_t mode = 0;      // permission bits as stored
  int64_t size = 0;      // bytes of content; 0 for directories and links
  std::string linkname;  // a link's target
};

// What WriteSkillLayer would store for source_dir, in its order and with
// its headers, without reading any file's content (sizes as the walk sees
// them). on_skip is told of the entries that would be left out.
base::Result<std::vector<PackedEntry>> ListSkillLayer(const std::string& source_dir,
                                                      const LayerCallbacks& callbacks);

}  // namespace vex::oci
