#include "oci/packer.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/clock.h"
#include "base/json.h"
#include "oci/tar_layer.h"
#include "registry/copy.h"
#include "registry/store.h"
#include "skill/validator.h"

namespace vex::oci {

namespace {

// The frontmatter of SKILL.md, or nothing when it cannot be read: the
// optional annotations are then left out and the push goes on.
std::optional<skill::SkillFrontmatter> extractFrontmatter(const std::string& source_dir) {
  auto fm = skill::NewValidator(source_dir).ParseFrontmatter();
  if (!fm.ok()) return std::nullopt;
  return *fm;
}

void AddFrontmatterAnnotations(const skill::SkillFrontmatter& fm, std::map<std::string, std::string>* out) {
  if (!fm.Description.empty()) (*out)[std::string(skill::kAnnotationSkillDescription)] = fm.Description;
  if (!fm.License.empty()) (*out)[std::string(skill::kAnnotationSkillLicense)] = fm.License;
  if (!fm.Compatibility.empty()) {
    base::json::Value list = base::json::Value::array();
    for (const std::string& c : fm.Compatibility) list.push_back(c);
    (*out)[std::string(skill::kAnnotationSkillCompatibility)] =
        base::json::Write(list, {.indent = 0, .escape_html = true});
  }
  auto author = fm.Metadata.find("author");
  if (author != fm.Metadata.end() && author->second.IsString() && !author->second.text.empty()) {
    (*out)[std::string(skill::kAnnotationSkillAuthor)] = author->second.text;
  }
}

}  // namespace

base::Status Packer::validateSource() const {
  struct stat st {};
  if (::stat(cfg_.SourceDir.c_str(), &st) != 0) {
    return base::ErrnoStatus("stat", cfg_.SourceDir, errno).Wrap("source directory does not exist");
  }
  if (!S_ISDIR(st.st_mode)) return base::Status::Invalid("source path is not a directory: " + cfg_.SourceDir);
  std::string skill_md = cfg_.SourceDir + "/SKILL.md";
  struct stat md {};
  if (::stat(skill_md.c_str(), &md) != 0 && errno == ENOENT) {
    return base::Status::NotFound("SKILL.md not found in " + cfg_.SourceDir);
  }
  return base::Status::OK();
}

base::Result<TarLayer> Packer::createTarLayer() const {
  auto file = base::ScopedTempFile::Create("skill-layer-", ".tar.gz");
  if (!file.ok()) return file.status().Wrap("failed to create temp file");
  LayerCallbacks callbacks;
  callbacks.on_skip = [this](const std::string& name) {
    if (OnWarning) OnWarning("Skipped " + name + ": not a regular file, directory or symbolic link");
  };
  callbacks.on_packed = OnPacked;
  auto written = WriteSkillLayer(cfg_.SourceDir, file->fd(), callbacks);
  if (!written.ok()) return written.status();  // the file goes with `file`
  base::Status closed = file->DoneWriting();
  if (!closed.ok()) return closed.Wrap("failed to close temp file");
  TarLayer layer{std::move(*file), written->digest, written->size};
  return layer;
}

std::map<std::string, std::string> Packer::manifestAnnotations() const {
  std::map<std::string, std::string> annotations;
  annotations[std::string(skill::kAnnotationSkillName)] = cfg_.Name;
  annotations[std::string(skill::kAnnotationSkillVersion)] = cfg_.Version;
  annotations[std::string(registry::kAnnotationCreated)] = base::NowRFC3339();
  if (auto fm = extractFrontmatter(cfg_.SourceDir)) AddFrontmatterAnnotations(*fm, &annotations);
  return annotations;
}

base::Result<std::string> Packer::Push(const registry::Context& ctx) {
  if (OnStage) OnStage("validating");
  VEX_RETURN_IF_ERROR(validateSource());

  if (OnStage) OnStage("packaging");
  auto layer = createTarLayer();
  if (!layer.ok()) return layer.status().Wrap("failed to create tar layer");
  // Declared after the layer, so the store is closed before the file goes.
  auto store = registry::FileStore::New(".", kStoreFallbackLimit);
  if (!store.ok()) return store.status().Wrap("failed to create file store");

  registry::Descriptor layer_desc;
  layer_desc.media_type = std::string(skill::kMediaTypeSkillLayer);
  layer_desc.digest = layer->digest;
  layer_desc.size = layer->size;
  layer_desc.annotations[std::string(registry::kAnnotationTitle)] = cfg_.Name;
  base::Status st = (*store)->AddKnown(layer_desc, layer->file.path());
  if (!st.ok()) return st.Wrap("failed to add layer");

  // PackManifest stores the empty config beside it.
  registry::PackOptions pack;
  pack.artifact_type = std::string(skill::kArtifactTypeSkill);
  pack.layers.push_back(layer_desc);
  pack.annotations = manifestAnnotations();
  auto manifest = registry::PackManifest(**store, pack);
  if (!manifest.ok()) return manifest.status().Wrap("failed to pack manifest");

  st = (*store)->Tag(*manifest, cfg_.Version);
  if (!st.ok()) return st.Wrap("failed to tag manifest");

  auto remote = oci::OpenRemote(cfg_.OpenRemote, RemoteParamsOf(cfg_));
  if (!remote.ok()) return remote.status();

  if (OnStage) OnStage("pushing");
  registry::Context scoped =
      ctx.WithScope(registry::RepositoryScope(cfg_.Namespace + "/" + cfg_.Name, /*push=*/true));
  registry::CopyOptions opts;
  if (OnProgress) opts.post_copy = [this](const registry::Descriptor& desc) { OnProgress(desc); };
  opts.on_bytes = OnBytes;
  auto copied = registry::CopyToRepository(scoped, **store, cfg_.Version, **remote, cfg_.Version, opts);
  if (!copied.ok()) return copied.status().Wrap("failed to push to registry");

  if (OnStage) OnStage("done");
  (*store)->Close();
  return manifest->digest;
}

}  // namespace vex::oci
