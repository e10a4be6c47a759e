#include "oci/unpacker.h"

#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "base/path.h"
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

// The file the copy stored for the manifest's first titled layer: the skill's
// layer, whatever else the download directory may hold.
std::optional<std::string> titledLayerFile(const registry::FileStore& store,
                                           const registry::Descriptor& root) {
  auto bytes = store.FetchBytes(root);
  if (!bytes.ok()) return std::nullopt;
  auto doc = base::json::Parse(*bytes);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto layers = doc->find("layers");
  if (layers == doc->end() || !layers->is_array()) return std::nullopt;
  for (const base::json::Value& v : *layers) {
    auto desc = registry::DescriptorFromJson(v);
    if (!desc.ok() || !desc->Title()) continue;
    auto path = store.FilePath(*desc);
    if (!path.ok()) return std::nullopt;
    return *path;
  }
  return std::nullopt;
}

}  // namespace

base::Status Unpacker::Pull(const registry::Context& ctx) {
  base::Status made = base::MkdirAll(cfg_.OutputDir, 0755);
  if (!made.ok()) return made.Wrap("failed to create output directory");

  ScratchDir scratch;
  std::string download = cfg_.DownloadDir;
  if (download.empty()) {
    auto dir = scratch.Make(cfg_.OutputDir);
    if (!dir.ok()) return dir.status().Wrap("failed to create file store");
    download = *dir;
  }
  auto store = registry::FileStore::New(download, kStoreFallbackLimit, kPullMemoryLimit);
  if (!store.ok()) return store.status().Wrap("failed to create file store");
  // The store's destructor closes it on the failure paths.
  auto remote = oci::OpenRemote(cfg_.OpenRemote, RemoteParamsOf(cfg_));
  if (!remote.ok()) return remote.status();

  if (OnStage) OnStage("pulling");

  registry::CopyOptions opts;
  opts.manifest_budget = kPullMemoryLimit;
  if (OnProgress) opts.post_copy = [this](const registry::Descriptor& desc) { OnProgress(desc); };
  opts.on_bytes = OnBytes;
  registry::Context scoped =
      ctx.WithScope(registry::RepositoryScope(cfg_.Namespace + "/" + cfg_.Name, /*push=*/false));
  auto copied = registry::CopyFromRepository(scoped, **remote, cfg_.Version, **store, cfg_.Version, opts);
  if (!copied.ok()) return copied.status().Wrap("failed to pull artifact");

  if (OnStage) OnStage("extracting");
  std::optional<std::string> layer = titledLayerFile(**store, *copied);
  if (!layer || !isTarOrGzip(*layer)) {
    if (layer) ::unlink(layer->c_str());
    return base::Status::NotFound("no tar file found in output directory").Wrap("failed to extract layer");
  }
  base::Status extracted = extractLayer(*layer, cfg_.OutputDir, scoped, OnExtracted);
  ::unlink(layer->c_str());
  if (!extracted.ok()) return extracted.Wrap("failed to extract layer");

  if (OnStage) OnStage("done");
  return (*store)->Close();
}

}  // namespace vex::oci
