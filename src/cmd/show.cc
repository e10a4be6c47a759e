// The show command: what the registry holds of one skill. Without a version
// its versions, highest first, and the one install would choose; with a
// version or a digest what that artifact says about itself, what its layer
// holds, and the pinned reference install takes. Reads only.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/executor.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "cmd/report.h"
#include "oci/layer_reader.h"
#include "oci/unpacker.h"
#include "registry/copy.h"
#include "registry/errors.h"
#include "registry/prefetched_target.h"
#include "skill/artifact.h"
#include "skill/reference.h"
#include "skill/version.h"
#include "ui/display.h"
#include "ui/format.h"
#include "ui/printer.h"

namespace vex::cmd {
namespace {

struct ShowOptions {
  std::string version;
  LookupFlags lookup;
  oci::RemoteOpener open_remote;
};

// clang-format off
constexpr char kShowLong[] =
    "Show what the registry holds of a skill, without installing anything.\n"
    "\n"
    "Without a version: the skill's versions, highest first, releases and pre-releases told apart,\n"
    "the one install would choose, and the \"latest\" tag when there is one.\n"
    "With a version or a digest: what that artifact says about itself (description, license,\n"
    "compatibility, author, creation time), its full manifest digest, the size of its layer, the\n"
    "number of files and their size, and the pinned reference to give install.\n"
    "\n"
    VEX_AUTHENTICATION_HELP
    "Reference format support:\n"
    "  <skill-name>[:<version>][@sha256:<digest>], or\n"
    "  <registry>/<namespace>/<skill-name>[:<version>][@sha256:<digest>] as a positional argument.\n"
    "\n"
    "Examples:\n"
    "  # The versions of a skill\n"
    "  %[1]s show my-skill -r <instance>-registry.eu-central-1.cr.velmora.cloud -n skills\n"
    "\n"
    "  # One version, as JSON\n"
    "  %[1]s show <instance>-registry.eu-central-1.cr.velmora.cloud/skills/my-skill:1.2.0 --format json";
// clang-format on

// What was asked for: a skill and, for the details, a version or digest.
struct ShowRequest {
  Requested wanted;
  std::string repo;  // the repository-safe name
};

// The argument as show takes it: a reference, or a plain name that may
// carry ":<version>" and "@sha256:<digest>" (a repository name holds
// neither, so nothing is ambiguous).
base::Status applyShowArgument(const std::string& arg, Requested* wanted) {
  std::string_view rest = arg;
  std::string digest;
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    digest = std::string(rest.substr(at + 1));
    if (!skill::IsPinnedDigest(digest)) {
      return base::Status::Invalid("invalid digest " + base::Quote(digest) +
                                   ": expected sha256:<64 lower-case hex digits>");
    }
    rest = rest.substr(0, at);
  }
  if (rest.find('/') != std::string_view::npos) {
    VEX_RETURN_IF_ERROR(applyReference(std::string(rest), wanted));
  } else {
    const size_t colon = rest.find(':');
    wanted->name = std::string(rest.substr(0, colon));
    const std::string_view version = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (version.find_first_of("/:") != std::string_view::npos) {
      return base::Status::Invalid("invalid version " + base::Quote(version) +
                                   ": version cannot contain '/' or ':'");
    }
    if (!version.empty()) wanted->version = std::string(version);
  }
  wanted->digest = digest;
  return base::Status::OK();
}

// One repository of the registry, opened with the resolved login.
struct Source {
  auth::ResolvedParams params;
  std::string repo;
  oci::RemoteOpener open;
  std::shared_ptr<registry::Target> target;
  registry::Context ctx;  // with the repository's pull scope

  std::string repository() const { return params.registry + "/" + params.namespace_ + "/" + repo; }
};

// At most this many versions (or names) are named when one is not found.
constexpr size_t kNamedVersions = 10;
// Names this many edits apart count as similar.
constexpr int kMaxNameDistance = 2;

// "a, b, c" of the first `most` names, then "and N more".
std::string namedList(const std::vector<std::string>& names, size_t most) {
  std::vector<std::string> named;
  for (size_t i = 0; i < names.size() && i < most; ++i) named.push_back(ui::DisplayText(names[i]));
  std::string text = base::Join(named, ", ");
  if (names.size() > most) text += base::Sprintf(" and %zu more", names.size() - most);
  return text;
}

// Skills of the namespace whose names are close to `name` (a few edits
// away, or one holding the other), when the registry lists its catalog.
std::vector<std::string> similarNames(const Source& src) {
  auto repositories =
      oci::ListCatalog(src.ctx, oci::RemoteParams{src.params.registry, src.params.namespace_, "",
                                                  src.params.username, src.params.password, FullVersion()});
  std::vector<std::string> close;
  if (!repositories.ok()) return close;
  const std::string prefix = src.params.namespace_ + "/";
  const std::string lower = base::ToLowerASCII(src.repo);
  for (const std::string& repo : *repositories) {
    const std::string other = repo.substr(prefix.size());
    if (other.find('/') != std::string::npos || other == src.repo) continue;
    if (cli::EditDistance(lower, other) <= kMaxNameDistance || other.find(lower) != std::string::npos ||
        lower.find(other) != std::string::npos) {
      close.push_back(other);
    }
  }
  return close;
}

// A repository the registry does not know, or one without versions.
base::Status noSuchSkill(const std::string& name, const Source& src, bool unknown) {
  if (!unknown) {
    return base::Status::NotFound(
        base::Sprintf("skill '%s' has no versions at %s", name.c_str(), src.repository().c_str()));
  }
  std::string text =
      base::Sprintf("skill '%s' not found: %s has no repository %s/%s", name.c_str(),
                    src.params.registry.c_str(), src.params.namespace_.c_str(), src.repo.c_str());
  const std::vector<std::string> close = similarNames(src);
  if (!close.empty()) text += "; similar names: " + namedList(close, kNamedVersions);
  return base::Status::NotFound(text);
}

// The tags, or the error that says the skill is not there.
base::Result<std::vector<std::string>> tagsOf(const std::string& name, const Source& src) {
  auto tags = src.target->Tags(src.ctx);
  if (!tags.ok()) {
    if (tags.status().Is(registry::ErrRepositoryUnknown())) return noSuchSkill(name, src, true);
    return tags.status().Wrap("failed to list tags");
  }
  return tags;
}

// A version or digest the repository does not hold: said so, with the
// versions it does hold.
base::Status noSuchVersion(const std::string& name, const Source& src, const std::string& reference) {
  auto tags = tagsOf(name, src);
  if (!tags.ok()) return tags.status();
  const std::vector<std::string> versions = skill::VersionsHighestFirst(*tags);
  const std::string what =
      skill::IsPinnedDigest(reference) ? "manifest " + reference : "version " + ui::DisplayText(reference);
  std::string text =
      base::Sprintf("%s of %s not found at %s", what.c_str(), name.c_str(), src.repository().c_str());
  text += versions.empty() ? "; it has no versions" : "; versions: " + namedList(versions, kNamedVersions);
  return base::Status::NotFound(text);
}

// ---- The versions of a skill ----

struct VersionListing {
  std::string name;
  std::string repository;
  std::vector<std::string> versions;  // highest first
  std::string chosen;                 // what install would choose; "latest" when only that tag exists
  std::string description;            // of the chosen version; empty when it has none
  std::string latest_digest;          // where the "latest" tag points; empty without one
  bool latest_is_chosen = false;      // "latest" points at the chosen version's manifest
};

base::json::Value toJson(const VersionListing& l) {
  base::json::Value v = base::json::Value::object();
  v["name"] = l.name;
  v["repository"] = l.repository;
  v["description"] = l.description;
  v["versions"] = base::json::Value::array();
  for (const std::string& version : l.versions) {
    v["versions"].push_back({{"version", version}, {"prerelease", skill::IsPreRelease(version)}});
  }
  v["install_version"] = l.chosen;
  v["latest_tag"] = l.latest_digest.empty() ? base::json::Value(nullptr) : base::json::Value(l.latest_digest);
  return v;
}

std::string toText(const VersionListing& l) {
  std::string head = "NAME\t" + ui::DisplayCell(l.name) + "\n";
  head += "REPOSITORY\t" + ui::DisplayCell(l.repository) + "\n";
  if (!l.description.empty()) head += "DESCRIPTION\t" + ui::DisplayCell(l.description) + "\n";
  head += "INSTALLS\t" + ui::DisplayCell(l.chosen) + "\n";
  std::string table = "VERSION\tKIND\tNOTE\n";
  for (const std::string& version : l.versions) {
    table += ui::DisplayCell(version) + "\t" + (skill::IsPreRelease(version) ? "pre-release" : "release") +
             "\t" + (version == l.chosen ? "chosen by install" : "") + "\n";
  }
  if (!l.latest_digest.empty()) {
    std::string note = "points to " + l.latest_digest;
    if (l.chosen == "latest") note = "chosen by install, " + note;
    if (l.latest_is_chosen) note += " (" + ui::DisplayCell(l.chosen) + ")";
    table += "latest\ttag\t" + note + "\n";
  }
  return alignedText(head) + "\n" + alignedText(table);
}

// A manifest's digest and the description its annotations give; both
// empty when it cannot be fetched, the description when it has none.
struct Summary {
  std::string digest;
  std::string description;
};

Summary summaryOf(const Source& src, const std::string& reference) {
  auto manifest = src.target->FetchManifest(src.ctx, reference);
  if (!manifest.ok()) return {};
  return Summary{.digest = manifest->descriptor.digest, .description = descriptionOf(manifest->bytes)};
}

base::Result<VersionListing> listVersions(const std::string& name, const Source& src) {
  auto tags = tagsOf(name, src);
  if (!tags.ok()) return tags.status();
  VersionListing l{.name = name, .repository = src.repository()};
  l.versions = skill::VersionsHighestFirst(*tags);
  l.chosen = skill::ChooseVersion(*tags);
  if (l.chosen.empty()) return noSuchSkill(name, src, false);
  const Summary chosen = summaryOf(src, l.chosen);
  l.description = chosen.description;
  if (std::find(tags->begin(), tags->end(), "latest") != tags->end() && l.chosen != "latest") {
    auto latest = src.target->FetchManifest(src.ctx, "latest");
    if (!latest.ok()) return latest.status().Wrap("failed to resolve tag latest");
    l.latest_digest = latest->descriptor.digest;
    l.latest_is_chosen = !chosen.digest.empty() && chosen.digest == l.latest_digest;
  } else if (l.chosen == "latest") {
    l.latest_digest = chosen.digest;
  }
  return l;
}

// ---- One version ----

struct VersionDetails {
  std::string name;
  std::string version;  // the tag asked for or, for a digest alone, the one the artifact names
  std::string repository;
  std::string digest;
  std::string pinned;      // what install takes; empty when no tag points at the digest
  std::string tag_digest;  // where the version's tag points instead, when it does not point here
  std::string description, license, author, created;
  std::vector<std::string> compatibility;
  std::string layer_media_type;
  int64_t layer_size = 0;
  oci::LayerContents contents;
};

base::json::Value toJson(const VersionDetails& d) {
  base::json::Value v = base::json::Value::object();
  v["name"] = d.name;
  v["version"] = d.version;
  v["repository"] = d.repository;
  v["digest"] = d.digest;
  v["pinned"] = d.pinned.empty() ? base::json::Value(nullptr) : base::json::Value(d.pinned);
  if (!d.tag_digest.empty()) v["tag_digest"] = d.tag_digest;
  v["description"] = d.description;
  v["license"] = d.license;
  v["compatibility"] = d.compatibility;
  v["author"] = d.author;
  v["created"] = d.created;
  v["layer_media_type"] = d.layer_media_type;
  v["layer_size"] = d.layer_size;
  v["files"] = d.contents.files;
  v["files_size"] = d.contents.file_bytes;
  return v;
}

std::string toText(const VersionDetails& d) {
  std::string t;
  auto row = [&t](const char* key, const std::string& value) {
    if (!value.empty()) t += std::string(key) + "\t" + ui::DisplayCell(value) + "\n";
  };
  row("NAME", d.name);
  row("VERSION", d.version);
  row("REPOSITORY", d.repository);
  row("DESCRIPTION", d.description);
  row("LICENSE", d.license);
  row("COMPATIBILITY", base::Join(d.compatibility, ", "));
  row("AUTHOR", d.author);
  row("CREATED", d.created);
  row("DIGEST", d.digest);
  row("LAYER", base::Sprintf("%s (%lld bytes)", ui::FormatSize(d.layer_size).c_str(),
                             static_cast<long long>(d.layer_size)));
  row("FILES", base::Sprintf("%lld (%s)", static_cast<long long>(d.contents.files),
                             ui::FormatSize(d.contents.file_bytes).c_str()));
  if (!d.pinned.empty()) {
    row("PINNED", d.pinned);
  } else if (!d.tag_digest.empty()) {
    row("PINNED", "none: tag " + d.version + " points to " + d.tag_digest);
  } else {
    row("PINNED", "none: the artifact names no version its tag would confirm");
  }
  return alignedText(t);
}

// The compatibility annotation: a JSON list of texts as publish writes it,
// or any other text as one entry.
std::vector<std::string> compatibilityOf(const std::string& text) {
  if (text.empty()) return {};
  auto doc = base::json::Parse(text);
  std::vector<std::string> out;
  if (doc.ok() && doc->is_array()) {
    for (const base::json::Value& v : *doc) {
      if (!v.is_string()) return {text};
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  return {text};
}

// The annotations of the manifest, and its layer.
base::Status readManifest(const registry::Target::Manifest& m, VersionDetails* d,
                          std::optional<registry::Descriptor>* layer) {
  const std::map<std::string, std::string> annotations = registry::ManifestAnnotations(m.bytes);
  auto get = [&annotations](std::string_view key) {
    auto it = annotations.find(std::string(key));
    return it == annotations.end() ? std::string() : it->second;
  };
  d->description = get(skill::kAnnotationSkillDescription);
  d->license = get(skill::kAnnotationSkillLicense);
  d->compatibility = compatibilityOf(get(skill::kAnnotationSkillCompatibility));
  d->author = get(skill::kAnnotationSkillAuthor);
  d->created = get(registry::kAnnotationCreated);
  if (d->version.empty()) d->version = get(skill::kAnnotationSkillVersion);
  auto links = registry::ParseManifestLinks(m.descriptor, m.bytes);
  if (!links.ok()) return links.status().Wrap("failed to parse manifest " + m.descriptor.digest);
  *layer = oci::ExtractedLayer(*links);
  if (!*layer) {
    return base::Status::Invalid(m.descriptor.digest + " is not a skill: its manifest names no titled layer");
  }
  d->layer_media_type = (*layer)->media_type;
  d->layer_size = (*layer)->size;
  return base::Status::OK();
}

// Downloads the layer into a temporary directory (removed on every path)
// and counts its files as extraction would read them, within its limits.
base::Result<oci::LayerContents> countFiles(const Source& src, const registry::Target::Manifest& m) {
  auto scratch = base::TempDir::Create("vex-skill-show-");
  if (!scratch.ok()) return scratch.status();
  std::shared_ptr<registry::Target> held =
      std::make_shared<registry::PrefetchedTarget>(src.target, m.descriptor.digest, m);
  oci::UnpackerConfig cfg{.Registry = src.params.registry,
                          .Namespace = src.params.namespace_,
                          .Name = src.repo,
                          .Version = m.descriptor.digest,
                          .Username = src.params.username,
                          .Password = src.params.password,
                          .OutputDir = scratch->path() + "/out",
                          .CLIVersion = FullVersion(),
                          .DownloadDir = scratch->path(),
                          .OpenRemote = [held](const oci::RemoteParams&) { return held; }};
  oci::Unpacker unpacker = oci::NewUnpacker(cfg);
  auto layer = unpacker.Fetch(src.ctx);
  if (!layer.ok()) return layer.status();
  auto contents = oci::CountLayer(*layer, src.ctx);
  if (!contents.ok()) return contents.status().Wrap("failed to read layer");
  return contents;
}

base::Result<VersionDetails> showVersion(const std::string& name, const Source& src,
                                         const Requested& wanted) {
  VersionDetails d{.name = name, .version = wanted.version, .repository = src.repository()};
  const std::string reference = wanted.digest.empty() ? wanted.version : wanted.digest;
  auto manifest = src.target->FetchManifest(src.ctx, reference);
  if (!manifest.ok()) {
    if (!manifest.status().IsNotFound()) return manifest.status();
    return noSuchVersion(name, src, reference);
  }
  d.digest = manifest->descriptor.digest;
  std::optional<registry::Descriptor> layer;
  VEX_RETURN_IF_ERROR(readManifest(*manifest, &d, &layer));
  const std::string pinned = src.repository() + ":" + d.version + "@" + d.digest;
  if (wanted.digest.empty()) {
    d.pinned = pinned;
  } else if (!wanted.version.empty()) {
    // Asked for by both, a tag that has moved is refused as install refuses it.
    VEX_RETURN_IF_ERROR(
        checkPinnedTag({src.params.registry, src.params.namespace_, src.repo, d.version, d.digest},
                       src.params, src.open, src.ctx));
    d.pinned = pinned;
  } else if (registry::IsValidTag(d.version)) {
    // A digest alone pins with the version its artifact names, while that
    // version's tag still points at it.
    auto tagged = src.target->FetchManifest(src.ctx, d.version);
    if (tagged.ok() && tagged->descriptor.digest == d.digest) d.pinned = pinned;
    if (tagged.ok() && tagged->descriptor.digest != d.digest) d.tag_digest = tagged->descriptor.digest;
  }
  auto contents = countFiles(src, *manifest);
  if (!contents.ok()) return contents.status();
  d.contents = *contents;
  return d;
}

base::Status runShow(cli::Command& cmd, const ShowOptions& opts, const std::vector<std::string>& args,
                     const registry::Context& ctx) {
  const LookupFlags& lookup = opts.lookup;
  auto format = parseFormat(lookup.format, {Format::kText, Format::kJson, Format::kYaml});
  if (!format.ok()) return format.status();
  ui::Printer printer = *format == Format::kText ? ui::NewPrinter(false) : ui::Printer::ForReport(false);
  Requested wanted{lookup.registry, lookup.ns, "", opts.version};
  VEX_RETURN_IF_ERROR(applyShowArgument(args[0], &wanted));
  if (wanted.name.empty()) return base::Status::Invalid("a skill name is required");
  auto params = resolveRegistryParams(wanted, lookup.login.username, lookup.login.password, false);
  if (!params.ok()) return params.status();
  auto repo = repoNameOf(wanted.name);
  if (!repo.ok()) return repo.status();
  if (*repo != wanted.name) {
    printer.Info("Skill name %s sanitized to %s for remote repository", base::Quote(wanted.name).c_str(),
                 base::Quote(*repo).c_str());
  }
  Source src{.params = *params, .repo = *repo, .open = opts.open_remote};
  auto remote =
      oci::OpenRemote(opts.open_remote, oci::RemoteParams{params->registry, params->namespace_, *repo,
                                                          params->username, params->password, FullVersion()});
  if (!remote.ok()) return remote.status();
  src.target = *remote;
  src.ctx = ctx.WithScope(registry::RepositoryScope(params->namespace_ + "/" + *repo, /*push=*/false));

  std::ostream& out = cmd.OutOrStdout();
  if (wanted.version.empty() && wanted.digest.empty()) {
    auto listing = listVersions(wanted.name, src);
    if (!listing.ok()) return listing.status();
    if (*format == Format::kText) {
      out << toText(*listing);
      return streamStatus(out);
    }
    return writeDocument(out, *format, toJson(*listing));
  }
  auto details = showVersion(wanted.name, src, wanted);
  if (!details.ok()) return details.status();
  if (*format == Format::kText) {
    out << toText(*details);
    return streamStatus(out);
  }
  return writeDocument(out, *format, toJson(*details));
}

}  // namespace

std::unique_ptr<cli::Command> NewShowCommand(const Services& services) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use =
      "show [flags] <skill-name>[:<version>] | "
      "<registry>/<namespace>/<skill-name>[:<version>][@sha256:<digest>]";
  cmd->short_desc = "Show a skill's versions, or what one version holds";
  cmd->long_desc = withCmdPrefix(kShowLong);
  cmd->args = cli::ExactArgs(1);
  auto opts = std::make_shared<ShowOptions>();
  opts->open_remote = services.open_remote;
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>& args) {
    return runLookup(c, &opts->lookup,
                     [&](const registry::Context& ctx) { return runShow(c, *opts, args, ctx); });
  };
  cli::FlagSet& f = cmd->Flags();
  f.String(&opts->version, "version", "v", "", "Skill version to show (default: list the versions)");
  addLookupFlags(f, &opts->lookup);
  return cmd;
}

}  // namespace vex::cmd
