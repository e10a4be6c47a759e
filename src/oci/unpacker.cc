#include "oci/unpacker.h"

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "base/tree.h"
#include "oci/packer.h"
#include "registry/copy.h"
#include "registry/store.h"

namespace vex::oci {

namespace {

// A private directory beside OutputDir for the download, when the caller
// gave none; removed with what it holds when the pull ends.
class ScratchDir {
 public:
  ~ScratchDir() {
    if (!path_.empty()) base::RemoveTree(path_);
  }
  base::Result<std::string> Make(const std::string& beside) {
    std::string templ = base::ParentDir(beside) + "/.vex-skill-download-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return base::ErrnoStatus("mkdir", templ, errno);
    path_ = templ;
    return path_;
  }

 private:
  std::string path_;
};

// What the copy takes below a manifest: its config (small, kept in memory)
// and the one layer that is extracted. Other layers, titled or not, and
// whatever an index names are never extracted, so never downloaded. A layer
// declared larger than the extraction could take is refused here, before
// its download starts; the download itself never takes more than declared.
base::Result<std::vector<registry::Descriptor>> pulledNodes(const registry::ManifestLinks& links) {
  std::vector<registry::Descriptor> nodes;
  if (links.config) nodes.push_back(*links.config);
  if (auto layer = ExtractedLayer(links)) {
    if (layer->size > kMaxLayerBytes) {
      return base::Status::Invalid(
          base::Sprintf("layer %s declares %lld bytes, more than the %lld bytes (1.25 GiB) a layer may have",
                        layer->digest.c_str(), static_cast<long long>(layer->size),
                        static_cast<long long>(kMaxLayerBytes)));
    }
    nodes.push_back(*layer);
  }
  return nodes;
}

// The file the copy stored for the extracted layer, whatever else the
// download directory may hold.
std::optional<std::string> extractedLayerFile(const registry::FileStore& store,
                                              const registry::Descriptor& root) {
  auto bytes = store.FetchBytes(root);
  if (!bytes.ok()) return std::nullopt;
  auto links = registry::ParseManifestLinks(root, *bytes);
  if (!links.ok()) return std::nullopt;
  auto layer = ExtractedLayer(*links);
  if (!layer) return std::nullopt;
  auto path = store.FilePath(*layer);
  if (!path.ok()) return std::nullopt;
  return *path;
}

}  // namespace

std::optional<registry::Descriptor> ExtractedLayer(const registry::ManifestLinks& links) {
  for (const registry::Descriptor& layer : links.layers) {
    if (layer.Title()) return layer;
  }
  return std::nullopt;
}

base::Status Unpacker::Pull(const registry::Context& ctx) {
  auto layer = Fetch(ctx);
  base::Status st = layer.ok() ? Extract(ctx) : layer.status();
  // The pull is over: its store closes and its private download directory
  // goes now, not when the Unpacker does.
  store_.reset();
  scratch_.reset();
  return st;
}

base::Result<std::string> Unpacker::Fetch(const registry::Context& ctx) {
  base::Status made = base::MkdirAll(cfg_.OutputDir, 0755);
  if (!made.ok()) return made.Wrap("failed to create output directory");
  std::string download = cfg_.DownloadDir;
  if (download.empty()) {
    auto scratch = std::make_shared<ScratchDir>();
    auto dir = scratch->Make(cfg_.OutputDir);
    if (!dir.ok()) return dir.status().Wrap("failed to create file store");
    download = *dir;
    scratch_ = scratch;
  }
  auto store = registry::FileStore::New(download, kStoreFallbackLimit, kPullMemoryLimit);
  if (!store.ok()) return store.status().Wrap("failed to create file store");
  store_ = std::move(*store);
  auto remote = oci::OpenRemote(cfg_.OpenRemote, RemoteParamsOf(cfg_));
  if (!remote.ok()) return remote.status();

  if (OnStage) OnStage("pulling");

  registry::CopyOptions opts;
  opts.manifest_budget = kPullMemoryLimit;
  opts.select = pulledNodes;
  if (OnProgress) opts.post_copy = [this](const registry::Descriptor& desc) { OnProgress(desc); };
  opts.on_bytes = OnBytes;
  registry::Context scoped =
      ctx.WithScope(registry::RepositoryScope(cfg_.Namespace + "/" + cfg_.Name, /*push=*/false));
  auto copied = registry::CopyFromRepository(scoped, **remote, cfg_.Version, *store_, cfg_.Version, opts);
  if (!copied.ok()) return copied.status().Wrap("failed to pull artifact");

  if (OnStage) OnStage("extracting");
  std::optional<std::string> layer = extractedLayerFile(*store_, *copied);
  if (!layer || !isTarOrGzip(*layer)) {
    if (layer) ::unlink(layer->c_str());
    return base::Status::NotFound("no tar file found in output directory").Wrap("failed to extract layer");
  }
  layer_ = *layer;
  return layer_;
}

base::Status Unpacker::Extract(const registry::Context& ctx) {
  base::Status extracted = extractLayer(layer_, cfg_.OutputDir, ctx, OnExtracted);
  ::unlink(layer_.c_str());
  if (!extracted.ok()) return extracted.Wrap("failed to extract layer");
  if (OnStage) OnStage("done");
  return store_->Close();
}

}  // namespace vex::oci
