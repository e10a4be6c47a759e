#include "oci/layer_content.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/sha256.h"
#include "oci/layer_reader.h"

namespace vex::oci {

namespace {

constexpr size_t kChunk = 256 * 1024;

constexpr char kDir[] = "d";

void addParents(const std::string& path, LayerContent* content) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    content->entries[path.substr(0, slash)] = kDir;
  }
}

}  // namespace

base::Result<LayerContent> ReadLayerContent(const std::string& layer_path, const registry::Context& ctx,
                                            const ExtractLimits& limits) {
  // Opened as named: a temporary file without a name is reached through
  // its /proc/self/fd link.
  base::UniqueFd fd(::open(layer_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoStatus("open", layer_path, errno).Wrap("failed to open tar file");
  LayerContent content;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  base::Status st = ReadLayerFrom(
      fd.get(), layer_path, ctx,
      [&](const LayerItem& item, TarReader& reader) {
        if (item.path.empty()) return base::Status::OK();
        std::string value;
        switch (item.type) {
          case '5': value = kDir; break;
          case '2': value = "l" + item.linkname; break;
          case '0': {
            base::Sha256 hash;
            for (;;) {
              auto n = reader.Read(buf.get(), kChunk);
              if (!n.ok()) return n.status();
              if (*n == 0) break;
              hash.Update(buf.get(), *n);
            }
            value = std::string("f") + ((item.mode & 0111) != 0 ? "x" : "-") + hash.HexDigest();
            break;
          }
          default: return base::Status::OK();
        }
        addParents(item.path, &content);
        content.entries[item.path] = std::move(value);
        return base::Status::OK();
      },
      limits);
  if (!st.ok()) return st;
  return content;
}

}  // namespace vex::oci
