// What a skill layer holds as content, as opposed to how it was packed: the
// paths of its entries with their kinds, each file's bytes (by SHA-256) and
// execute bit, each symbolic link's target. Times, owners and the other mode
// bits are not content, so two layers packed from two checkouts of one tree
// compare equal however their bytes differ.
//
// The layer is read as extraction reads it (oci/layer_reader.h: the same
// names, the same limits), its files hashed as they stream. Stateless;
// thread-safe.
#pragma once

#include <map>
#include <string>

#include "base/status.h"
#include "oci/unpacker.h"
#include "registry/types.h"

namespace vex::oci {

struct LayerContent {
  // path -> "d" for a directory (also one an entry's path implies), "f",
  // then "x" or "-" for the execute bit, then the hex SHA-256, for a file,
  // "l" and the target for a link. Other entry types create nothing and are
  // not content.
  std::map<std::string, std::string> entries;

  bool operator==(const LayerContent&) const = default;
};

// The content of the tar (or gzip-compressed tar) file at layer_path, a file
// of the caller's own (a temporary file): the path is opened as given, a
// /proc/self/fd link included.
base::Result<LayerContent> ReadLayerContent(const std::string& layer_path, const registry::Context& ctx,
                                            const ExtractLimits& limits = {});

}  // namespace vex::oci
