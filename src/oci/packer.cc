#include "oci/packer.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "oci/layer_content.h"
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

// The layer install extracts: the manifest's first titled layer.
std::optional<registry::Descriptor> skillLayer(const registry::ManifestLinks& links) {
  for (const registry::Descriptor& layer : links.layers) {
    if (layer.Title()) return layer;
  }
  return std::nullopt;
}

// Receives a blob into a file.
class FileSink : public registry::BlobSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  base::Status Write(std::string_view bytes) override { return base::WriteAll(fd_, bytes); }
  base::Status Commit() override { return base::Status::OK(); }

 private:
  int fd_;
};

}  // namespace

const base::Status& ErrVersionPublished() {
  static const base::Status* mark = new base::Status(base::Status::Invalid(""));
  return *mark;
}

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
  callbacks.source_date_epoch = cfg_.SourceDateEpoch;
  callbacks.on_skip = [this](const std::string& name) {
    if (OnWarning) OnWarning("Skipped " + name + ": not a regular file, directory or symbolic link");
  };
  callbacks.on_packed = OnPacked;
  auto written = WriteSkillLayer(cfg_.SourceDir, file->fd(), callbacks);
  if (!written.ok()) return written.status();  // the file goes with `file`
  base::Status closed = file->DoneWriting();
  if (!closed.ok()) return closed.Wrap("failed to close temp file");
  TarLayer layer{std::move(*file), written->digest, written->size, written->files, written->file_bytes};
  return layer;
}

std::map<std::string, std::string> Packer::manifestAnnotations() const {
  std::map<std::string, std::string> annotations;
  annotations[std::string(skill::kAnnotationSkillName)] = cfg_.Name;
  annotations[std::string(skill::kAnnotationSkillVersion)] = cfg_.Version;
  annotations[std::string(registry::kAnnotationCreated)] =
      cfg_.SourceDateEpoch ? base::FormatRFC3339(*cfg_.SourceDateEpoch) : base::NowRFC3339();
  if (auto fm = extractFrontmatter(cfg_.SourceDir)) AddFrontmatterAnnotations(*fm, &annotations);
  return annotations;
}

base::Result<bool> Packer::sameAsPublished(const registry::Context& ctx, registry::Target& remote,
                                           const registry::Descriptor& manifest, const TarLayer& layer) {
  auto tagged = remote.FetchManifest(ctx, cfg_.Version);
  if (!tagged.ok()) {
    if (tagged.status().IsNotFound()) return false;
    return tagged.status().Wrap("failed to perform \"FetchReference\" on destination");
  }
  outcome_.previous = tagged->descriptor.digest;
  if (tagged->descriptor.digest == manifest.digest) return true;
  auto links = registry::ParseManifestLinks(tagged->descriptor, tagged->bytes);
  if (!links.ok()) return false;  // not a manifest this tool made: other content
  std::optional<registry::Descriptor> published = skillLayer(*links);
  if (!published) return false;
  if (published->digest == layer.digest) return true;
  if (published->size > kMaxLayerFileBytes) return false;  // more than an install would take

  // The same tree packed elsewhere or at another time: the bytes differ,
  // the content may not.
  auto file = base::ScopedTempFile::Create("skill-layer-published-", ".tar.gz");
  if (!file.ok()) return file.status().Wrap("failed to create temp file");
  FileSink sink(file->fd());
  base::Status fetched = remote.FetchBlob(ctx, *published, sink);
  if (!fetched.ok()) return fetched.Wrap("failed to perform \"Fetch\" on destination");
  VEX_RETURN_IF_ERROR(file->DoneWriting());
  auto theirs = ReadLayerContent(file->path(), ctx);
  if (!theirs.ok()) return false;  // not a layer install could extract: other content
  auto ours = ReadLayerContent(layer.file.path(), ctx);
  if (!ours.ok()) return ours.status().Wrap("failed to read the packed layer");
  return *theirs == *ours;
}

base::Result<std::string> Packer::Push(const registry::Context& ctx) {
  outcome_ = PushOutcome{};
  if (OnStage) OnStage("validating");
  VEX_RETURN_IF_ERROR(validateSource());

  if (OnStage) OnStage("packaging");
  auto layer = createTarLayer();
  if (!layer.ok()) return layer.status().Wrap("failed to create tar layer");
  outcome_.layer_size = layer->size;
  outcome_.files = layer->files;
  outcome_.file_bytes = layer->file_bytes;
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
  // Nothing is uploaded before the tag is known to be free for this content.
  auto same = sameAsPublished(scoped, **remote, *manifest, *layer);
  if (!same.ok()) return same.status().Wrap("failed to push to registry");
  if (*same) {
    if (OnStage) OnStage("done");
    (*store)->Close();
    return outcome_.previous;
  }
  if (!outcome_.previous.empty() && !cfg_.Replace && cfg_.Version != kMovingTag) {
    return ErrVersionPublished().Wrap("version " + cfg_.Version +
                                      " is already published with other content (" + outcome_.previous + ")");
  }

  registry::CopyOptions opts;
  if (OnProgress) opts.post_copy = [this](const registry::Descriptor& desc) { OnProgress(desc); };
  opts.on_bytes = OnBytes;
  auto copied = registry::CopyToRepository(scoped, **store, cfg_.Version, **remote, cfg_.Version, opts);
  if (!copied.ok()) return copied.status().Wrap("failed to push to registry");
  outcome_.uploaded = true;

  if (OnStage) OnStage("done");
  (*store)->Close();
  return manifest->digest;
}

}  // namespace vex::oci
