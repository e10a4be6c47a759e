// FileStore: a local OCI content store rooted at a directory. Blobs whose
// descriptor has an "org.opencontainers.image.title" annotation live as files
// named by it under the root; untitled blobs live in memory (each at most the
// fallback limit). Tags map references to descriptors in memory.
// Safe for concurrent use by the graph copy's transfer threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "registry/types.h"

namespace vex::registry {

class FileStore {
 public:
  // root: directory of titled files; fallback_limit: max bytes of one
  // untitled blob; memory_limit: max bytes of all untitled blobs together
  // (a hostile manifest may list any number of them).
  static base::Result<std::unique_ptr<FileStore>> New(std::string root, int64_t fallback_limit,
                                                      int64_t memory_limit = INT64_MAX);
  ~FileStore();

  // Adds the file at `path` under `name`: reads it to compute size and
  // digest; the descriptor carries the title annotation `name`.
  base::Result<Descriptor> Add(std::string_view name, std::string_view media_type, const std::string& path);
  // Adds a descriptor whose digest and size were already computed (for a
  // file written and hashed in one pass).
  base::Status AddKnown(const Descriptor& desc, const std::string& path);
  // Stores in-memory bytes under desc (digest and size checked).
  base::Status PushBytes(const Descriptor& desc, std::string_view bytes);

  base::Status Tag(const Descriptor& desc, std::string_view reference);
  base::Result<Descriptor> Resolve(std::string_view reference) const;
  bool Exists(const Descriptor& desc) const;

  // Bytes of an in-memory blob or a small file blob.
  base::Result<std::string> FetchBytes(const Descriptor& desc) const;
  // The file that holds a stored titled blob.
  base::Result<std::string> FilePath(const Descriptor& desc) const;
  // A rewindable reader of any stored blob.
  base::Result<std::unique_ptr<BlobSource>> Open(const Descriptor& desc) const;
  // A sink that stores a blob: a titled one as a file under the root
  // ("failed to resolve path for writing: path traversal disallowed",
  // "<title>: duplicate name"), an untitled one in memory ("content size %v
  // exceeds push size limit %v: size exceeds limit", also when all untitled
  // blobs together would pass memory_limit); size and digest checked
  // on Commit.
  base::Result<std::unique_ptr<BlobSink>> Writer(const Descriptor& desc);

  base::Status Close();

 private:
  struct Impl;
  explicit FileStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vex::registry
