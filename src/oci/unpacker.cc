#include "oci/unpacker.h"

#include "oci/packer.h"
#include "oci/useragent.h"
#include "registry/copy.h"
#include "registry/store.h"
#include "skill/path.h"

namespace vex::oci {

base::Status Unpacker::Pull(const registry::Context& ctx) {
  base::Status made = skill::MkdirAll(cfg_.OutputDir, 0755);
  if (!made.ok()) return made.Wrap("failed to create output directory");

  auto store = registry::FileStore::New(cfg_.OutputDir, kStoreFallbackLimit);
  if (!store.ok()) return store.status().Wrap("failed to create file store");
  // The store's destructor closes it on the failure paths.
  auto repo = NewAuthenticatedRepo(cfg_.Registry, cfg_.Namespace, cfg_.Name, cfg_.Username, cfg_.Password,
                                   cfg_.CLIVersion);
  if (!repo.ok()) return repo.status();

  if (OnStage) OnStage("pulling");

  registry::CopyOptions opts;
  if (OnProgress) opts.post_copy = [this](const registry::Descriptor& desc) { OnProgress(desc); };
  registry::Context scoped =
      ctx.WithScope(registry::RepositoryScope(cfg_.Namespace + "/" + cfg_.Name, /*push=*/false));
  auto copied = registry::CopyFromRepository(scoped, **repo, cfg_.Version, **store, cfg_.Version, opts);
  if (!copied.ok()) return copied.status().Wrap("failed to pull artifact");

  if (OnStage) OnStage("extracting");
  base::Status extracted = extractLayer(cfg_.OutputDir);
  if (!extracted.ok()) return extracted.Wrap("failed to extract layer");

  if (OnStage) OnStage("done");
  return (*store)->Close();
}

}  // namespace vex::oci
