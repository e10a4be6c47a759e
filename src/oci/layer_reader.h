// Reading a layer file entry by entry, as extraction does: gzip or plain
// tar, names cleaned and held to the path rules ("./a" is "a", the "./"
// directory entry stands for the root, ".." and absolute names refused),
// every entry counted against the layer's limits before it is handed on,
// and a gzip trailer checked however the archive ends. Extraction and the
// comparison of an installed tree with its layer both read through here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"
#include "oci/tar_reader.h"
#include "oci/unpacker.h"
#include "registry/types.h"

namespace vex::oci {

struct LayerItem {
  std::string path;      // cleaned and relative; empty for the root's own directory entry
  char type = '0';       // the tar type flag: '0' file, '5' directory, others create nothing
  int64_t mode = 0;      // the archived mode bits
  std::string linkname;  // the target of a link entry
  int64_t size = 0;      // bytes of content
};

// Called for each entry, with the reader positioned at its content.
using LayerVisitor = std::function<base::Status(const LayerItem& item, TarReader& content)>;

// Reads the tar (or gzip-compressed tar) file at layer_path. The visitor's
// error, a malformed archive, a refused name ("invalid tar entry path:
// ..."), a limit passed or a cancelled ctx end the reading.
base::Status ReadLayer(const std::string& layer_path, const registry::Context& ctx, const LayerVisitor& visit,
                       const ExtractLimits& limits = {});
// The same from an open file, read from its start; shown names it in errors.
base::Status ReadLayerFrom(int fd, const std::string& shown, const registry::Context& ctx,
                           const LayerVisitor& visit, const ExtractLimits& limits = {});

// What extraction of a layer would create: its regular files and their
// bytes together.
struct LayerContents {
  int64_t files = 0;
  int64_t file_bytes = 0;
};

// Reads the layer file at layer_path as ReadLayer does (the same names, the
// same limits and errors) and counts what it holds, without writing anything.
base::Result<LayerContents> CountLayer(const std::string& layer_path, const registry::Context& ctx);

}  // namespace vex::oci
