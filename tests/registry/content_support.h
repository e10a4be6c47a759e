// Content the store and copy tests build: blob descriptors and a small
// artifact packed into a store.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "registry/copy.h"
#include "registry/store.h"

namespace vex::testing {

// The descriptor of `bytes`, titled when `title` is given.
inline registry::Descriptor Blob(std::string_view bytes, std::string title = "") {
  registry::Descriptor d;
  d.media_type = "application/octet-stream";
  d.digest = base::Sha256Digest(bytes);
  d.size = static_cast<int64_t>(bytes.size());
  if (!title.empty()) d.annotations[std::string(registry::kAnnotationTitle)] = title;
  return d;
}

// Stores each layer's bytes untitled (so the source keeps them in memory),
// packs a manifest that names them by title, and tags it.
inline registry::Descriptor PackLayers(registry::FileStore& store,
                                       const std::vector<std::pair<std::string, std::string>>& layers,
                                       const std::string& tag) {
  registry::PackOptions opts;
  opts.artifact_type = "application/x-test";
  for (const auto& [title, bytes] : layers) {
    if (!store.Exists(Blob(bytes))) {
      EXPECT_TRUE(store.PushBytes(Blob(bytes), bytes).ok());
    }
    opts.layers.push_back(Blob(bytes, title));
  }
  auto manifest = registry::PackManifest(store, opts);
  EXPECT_TRUE(manifest.ok());
  EXPECT_TRUE(store.Tag(*manifest, tag).ok());
  return *manifest;
}

}  // namespace vex::testing
