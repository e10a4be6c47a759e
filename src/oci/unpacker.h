// Unpacker: pulls one skill artifact from a registry repository and extracts
// its tar layer into a local directory.
//
// The copy takes the manifest, its config and the one layer that is
// extracted, the manifest's first titled layer, which lands in a download
// directory under its title (the manifest and config stay in memory, within
// a fixed budget); other layers, and whatever an index names, are never
// downloaded. That file is then extracted with strict path rules and within
// fixed limits, and deleted. Extraction never follows a symbolic link,
// neither OutputDir itself nor one below it.
//
// One Unpacker serves one Pull, run on one thread. OnStage and OnExtracted
// are called on that thread; OnProgress and OnBytes are called from the
// copy's transfer threads, possibly concurrently, the manifest's OnProgress
// last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "oci/remote.h"
#include "registry/copy.h"
#include "registry/store.h"
#include "registry/types.h"

namespace vex::oci {

struct UnpackerConfig {
  std::string Registry;
  std::string Namespace;
  std::string Name;  // repository-safe skill name; the repository is Namespace/Name
  std::string Version;
  std::string Username;
  std::string Password;
  std::string OutputDir;  // receives the extracted files
  std::string CLIVersion;
  // Receives the layer file while it is extracted; must lie outside
  // OutputDir. Empty: a private directory beside OutputDir, removed after.
  std::string DownloadDir;
  // How the repository is reached; empty: over HTTPS, with the fields above.
  RemoteOpener OpenRemote;
};

// The most bytes of untitled content (manifests, config, untitled layers)
// one pull holds in memory.
inline constexpr int64_t kPullMemoryLimit = 16 * 1024 * 1024;

class Unpacker {
 public:
  explicit Unpacker(UnpackerConfig cfg) : cfg_(std::move(cfg)) {}

  // Called once for each blob or manifest stored during the copy.
  std::function<void(const registry::Descriptor&)> OnProgress;
  // "pulling", "extracting" (once the download is done), "done", in that
  // order; a failure ends early.
  std::function<void(const std::string&)> OnStage;
  // Bytes of a blob as they are downloaded. Manifests are not streamed;
  // OnProgress reports them.
  std::function<void(const registry::Descriptor&, int64_t)> OnBytes;
  // Bytes of file content written while the layer is extracted.
  std::function<void(int64_t)> OnExtracted;

  // Copies the tagged artifact and extracts its layer into OutputDir:
  // Fetch, then Extract. Leaves whatever was extracted
  // when it fails (callers extract into a staging directory); the layer
  // file is always removed. A cancelled ctx stops the transfer and the
  // extraction.
  base::Status Pull(const registry::Context& ctx);
  // The pull's first half: creates OutputDir, copies the manifest, its
  // config and the layer that is extracted; returns the path of the layer
  // file, which stays in the download directory until Extract or the
  // Unpacker's end.
  base::Result<std::string> Fetch(const registry::Context& ctx);
  // The second half: extracts the fetched layer into OutputDir.
  base::Status Extract(const registry::Context& ctx);

  const UnpackerConfig& cfg() const { return cfg_; }

 private:
  UnpackerConfig cfg_;
  // What Fetch leaves for Extract.
  std::shared_ptr<void> scratch_;               // a private download directory, when the config gave none
  std::shared_ptr<registry::FileStore> store_;  // closed on every path by its destructor
  std::string layer_;
};

inline Unpacker NewUnpacker(UnpackerConfig cfg) { return Unpacker(std::move(cfg)); }

// The layer a pull extracts: the manifest's first titled layer; none when
// no layer has a title.
std::optional<registry::Descriptor> ExtractedLayer(const registry::ManifestLinks& links);

// Bounds on what one layer may hold: a layer of a few megabytes can expand
// to any size and any number of entries. Going past one fails the
// extraction with "layer exceeds the limit of 1 GiB of file data", "... of
// 100000 entries" or "... of 16 MiB of entry names", before anything of the
// entry that goes past it is written. The directories an entry's path
// implies count as entries too, their names as names (each once): one short
// entry "a/a/a/.../f" would otherwise make any number of directories.
inline constexpr int64_t kMaxLayerFileBytes = int64_t{1} << 30;
inline constexpr int64_t kMaxLayerEntries = 100000;
inline constexpr int64_t kMaxLayerNameBytes = int64_t{16} << 20;
// The largest layer, as stored, that can hold no more than those: the file
// data and, in the quarter above it, the tar framing of every entry
// (header, padding and an extended header each, about 2 KiB, 200 MiB in
// all), the entry names and gzip's few bytes per block. A pull refuses a
// layer declared larger before downloading any of it: "layer <digest>
// declares <n> bytes, more than the 1342177280 bytes (1.25 GiB) a layer may
// have".
inline constexpr int64_t kMaxLayerBytes = kMaxLayerFileBytes + kMaxLayerFileBytes / 4;
static_assert(kMaxLayerBytes == int64_t{5} << 28, "the refusal names 1.25 GiB");

struct ExtractLimits {
  int64_t file_bytes = kMaxLayerFileBytes;  // content of all entries together
  int64_t entries = kMaxLayerEntries;       // entries of any type, and the directories they imply
  int64_t name_bytes = kMaxLayerNameBytes;  // the cleaned names of those, together
};

// Internal steps of Pull, public for tests.

// Extracts the tar (or gzip-compressed tar) file at layer_path into
// output_dir, an existing directory that is not a symbolic link. Entry
// names are cleaned ("./a" is "a"); a directory entry for the root itself
// ("./") creates nothing; a name that leaves output_dir is refused.
// Regular files whose archived mode has an execute bit are created 0777,
// others 0666, directories 0755 (all before the umask); nothing else of the
// archive's modes, owners or times is applied.
// on_extracted, when set, is told the bytes of file content as they are
// written.
base::Status extractLayer(const std::string& layer_path, const std::string& output_dir,
                          const registry::Context& ctx = {},
                          const std::function<void(int64_t)>& on_extracted = {},
                          const ExtractLimits& limits = {});
// Whether the file at path starts with the gzip magic or is a ustar archive.
bool isTarOrGzip(const std::string& path);
// Whether the open file starts, at its current position, with the gzip
// magic. An empty file gives the error "EOF".
base::Result<bool> isGzipFile(int fd);

}  // namespace vex::oci
