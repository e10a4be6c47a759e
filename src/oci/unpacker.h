// Unpacker: pulls one skill artifact from a registry repository into a local
// directory and extracts its tar layer there.
//
// The copy lands the layer in OutputDir under its title annotation (the
// manifest and config stay in memory); the layer is then located, extracted
// with strict path rules and deleted. Extraction never follows a symbolic
// link that already exists below OutputDir.
//
// One Unpacker serves one Pull, run on one thread. OnStage is called on that
// thread; OnProgress is called from the copy's transfer threads, possibly
// concurrently, the manifest's call last.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "registry/types.h"

namespace vex::oci {

struct UnpackerConfig {
  std::string Registry;
  std::string Namespace;
  std::string Name;  // repository-safe skill name; the repository is Namespace/Name
  std::string Version;
  std::string Username;
  std::string Password;
  std::string OutputDir;
  std::string CLIVersion;
};

class Unpacker {
 public:
  explicit Unpacker(UnpackerConfig cfg) : cfg_(std::move(cfg)) {}

  // Called once for each blob or manifest stored during the copy.
  std::function<void(const registry::Descriptor&)> OnProgress;
  // "pulling", "extracting", "done", in that order; a failure ends early.
  std::function<void(const std::string&)> OnStage;

  // Creates OutputDir, copies the tagged artifact into it and extracts the
  // layer. Leaves whatever was written when it fails.
  base::Status Pull(const registry::Context& ctx);

  const UnpackerConfig& cfg() const { return cfg_; }

 private:
  UnpackerConfig cfg_;
};

inline Unpacker NewUnpacker(UnpackerConfig cfg) { return Unpacker(std::move(cfg)); }

// Internal steps of Pull, public for tests.

// Finds the layer file below outputDir (depth first, names in byte order,
// the first tar or gzip file of a directory wins and one directly in
// outputDir ends the search), extracts it into outputDir and deletes it.
base::Status extractLayer(const std::string& outputDir);
// Whether the file at path starts with the gzip magic or is a ustar archive.
bool isTarOrGzip(const std::string& path);
// Whether the open file starts, at its current position, with the gzip
// magic. An empty file gives the error "EOF".
base::Result<bool> isGzipFile(int fd);

}  // namespace vex::oci
