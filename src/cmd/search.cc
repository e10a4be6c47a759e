// The search command: the skills of a namespace, from the registry's
// catalog, filtered by a term, each with its highest version and its
// description. Reads only.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/install_common.h"
#include "cmd/lock_jobs.h"
#include "cmd/report.h"
#include "oci/remote.h"
#include "registry/errors.h"
#include "skill/version.h"
#include "ui/display.h"
#include "ui/printer.h"

namespace vex::cmd {
namespace {

struct SearchOptions {
  LookupFlags lookup;
  oci::RemoteOpener open_remote;
};

// clang-format off
constexpr char kSearchLong[] =
    "List the skills of a namespace: the repositories the registry's catalog lists under it whose\n"
    "name holds the term (all of them without one), each with the version install would choose\n"
    "and its description.\n"
    "\n"
    "Many hosted registries do not list their catalog; search then says so, and a skill can still\n"
    "be looked up by its name with show.\n"
    "\n"
    VEX_AUTHENTICATION_HELP
    "Examples:\n"
    "  # Every skill of the namespace\n"
    "  %[1]s search -r <instance>-registry.eu-central-1.cr.velmora.cloud -n skills\n"
    "\n"
    "  # Those whose name holds \"pdf\", as JSON\n"
    "  %[1]s search pdf --format json";
// clang-format on

// Skills looked up in one search at most; the others that match are
// counted, and a term narrows them down.
constexpr size_t kMaxSearchResults = 100;
// Lookups at the same time.
constexpr int kLookups = 8;
// Code points of a description the text table shows.
constexpr size_t kShownDescription = 60;

struct Found {
  std::string name;
  std::string version;  // what install would choose; empty when the repository has no version
  std::string description;
  base::Status error;
};

struct SearchResult {
  std::string registry;
  std::string ns;
  std::string term;
  std::vector<Found> skills;
  size_t omitted = 0;  // matches past kMaxSearchResults
};

base::json::Value toJson(const SearchResult& r) {
  base::json::Value v = base::json::Value::object();
  v["registry"] = r.registry;
  v["namespace"] = r.ns;
  v["term"] = r.term;
  v["skills"] = base::json::Value::array();
  for (const Found& f : r.skills) {
    base::json::Value s = base::json::Value::object();
    s["name"] = f.name;
    s["version"] = f.version;
    s["description"] = f.description;
    s["reference"] = r.registry + "/" + r.ns + "/" + f.name;
    if (!f.error.ok()) s["error"] = f.error.message();
    v["skills"].push_back(std::move(s));
  }
  v["omitted"] = r.omitted;
  return v;
}

// The first `most` code points of text, and "..." when there were more.
std::string shortened(const std::string& text, size_t most) {
  size_t points = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (points++ == most) return text.substr(0, i) + "...";
  }
  return text;
}

std::string toText(const SearchResult& r) {
  const std::string where = r.registry + "/" + r.ns;
  if (r.skills.empty()) {
    return r.term.empty() ? "No skills found in " + where + ".\n"
                          : "No skills found in " + where + " matching " + base::Quote(r.term) + ".\n";
  }
  std::string table = "NAME\tVERSION\tDESCRIPTION\n";
  for (const Found& f : r.skills) {
    const std::string version = !f.error.ok() ? "(failed)" : f.version.empty() ? "-" : f.version;
    table += ui::DisplayCell(f.name) + "\t" + ui::DisplayCell(version) + "\t" +
             ui::DisplayCell(shortened(f.description, kShownDescription)) + "\n";
  }
  std::string text = alignedText(table);
  if (r.omitted > 0) {
    text += base::Sprintf("%zu more skill(s) not shown; narrow the search with a term.\n", r.omitted);
  }
  return text;
}

// The skill names under the namespace that hold the term (case aside),
// sorted: repositories one level below it.
std::vector<std::string> matchingNames(const std::vector<std::string>& repositories, const std::string& ns,
                                       const std::string& term) {
  const std::string prefix = ns + "/";
  const std::string wanted = base::ToLowerASCII(term);
  std::vector<std::string> names;
  for (const std::string& repo : repositories) {
    if (!repo.starts_with(prefix)) continue;
    std::string name = repo.substr(prefix.size());
    if (name.find('/') != std::string::npos) continue;
    if (base::ToLowerASCII(name).find(wanted) == std::string::npos) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The version install would choose, and what its manifest says it is.
Found lookUp(const std::string& name, const auth::ResolvedParams& p, const oci::RemoteOpener& open,
             const registry::Context& ctx) {
  Found f{.name = name};
  auto remote = oci::OpenRemote(
      open, oci::RemoteParams{p.registry, p.namespace_, name, p.username, p.password, FullVersion()});
  if (!remote.ok()) return {.name = name, .error = remote.status()};
  const registry::Context scoped =
      ctx.WithScope(registry::RepositoryScope(p.namespace_ + "/" + name, /*push=*/false));
  auto tags = (*remote)->Tags(scoped);
  if (!tags.ok()) return {.name = name, .error = tags.status().Wrap("failed to list tags")};
  f.version = skill::ChooseVersion(*tags);
  if (f.version.empty()) return f;
  auto manifest = (*remote)->FetchManifest(scoped, f.version);
  if (!manifest.ok()) return {.name = name, .error = manifest.status()};
  f.description = descriptionOf(manifest->bytes);
  return f;
}

base::Status runSearch(cli::Command& cmd, const SearchOptions& opts, const std::vector<std::string>& args,
                       const registry::Context& ctx) {
  const LookupFlags& lookup = opts.lookup;
  auto format = parseFormat(lookup.format, {Format::kText, Format::kJson, Format::kYaml});
  if (!format.ok()) return format.status();
  ui::Printer printer = *format == Format::kText ? ui::NewPrinter(false) : ui::Printer::ForReport(false);
  const Requested wanted{lookup.registry, lookup.ns, "", ""};
  auto params = resolveRegistryParams(wanted, lookup.login.username, lookup.login.password, false);
  if (!params.ok()) return params.status();
  SearchResult result{
      .registry = params->registry, .ns = params->namespace_, .term = args.empty() ? "" : args[0]};

  auto repositories =
      oci::ListCatalog(ctx, oci::RemoteParams{params->registry, params->namespace_, "", params->username,
                                              params->password, FullVersion()});
  if (!repositories.ok()) {
    if (!repositories.status().Is(registry::ErrCatalogRefused())) {
      return repositories.status().Wrap("failed to list the registry's repositories");
    }
    printer.Error(
        "%s does not list its repositories (%s); look a skill up by its name with '%s show "
        "<skill-name>'",
        params->registry.c_str(), repositories.status().message().c_str(), CmdPrefix().c_str());
    return base::Status::Error(base::ErrorKind::kReported, "the registry does not list its repositories");
  }
  std::vector<std::string> names = matchingNames(*repositories, params->namespace_, result.term);
  if (names.size() > kMaxSearchResults) {
    result.omitted = names.size() - kMaxSearchResults;
    names.resize(kMaxSearchResults);
  }
  result.skills.resize(names.size());
  int failed = 0;
  runInOrder(
      names.size(), kLookups,
      [&](size_t i) { result.skills[i] = lookUp(names[i], *params, opts.open_remote, ctx); },
      [&](size_t i) {
        const Found& f = result.skills[i];
        if (f.error.ok()) return;
        ++failed;
        printer.Error("%s: %s", f.name.c_str(), f.error.message().c_str());
      });
  if (base::InterruptScope::Interrupted()) return interruptedStatus();

  std::ostream& out = cmd.OutOrStdout();
  base::Status written;
  if (*format == Format::kText) {
    out << toText(result);
    written = streamStatus(out);
  } else {
    written = writeDocument(out, *format, toJson(result));
  }
  if (!written.ok()) return written;
  if (failed > 0) return base::Status::Internal(base::Sprintf("failed to look up %d skill(s)", failed));
  return base::Status::OK();
}

}  // namespace

std::unique_ptr<cli::Command> NewSearchCommand(const Services& services) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "search [term] [flags]";
  cmd->short_desc = "List the skills of a namespace";
  cmd->long_desc = withCmdPrefix(kSearchLong);
  cmd->args = cli::MaximumNArgs(1);
  auto opts = std::make_shared<SearchOptions>();
  opts->open_remote = services.open_remote;
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>& args) {
    return runLookup(c, &opts->lookup,
                     [&](const registry::Context& ctx) { return runSearch(c, *opts, args, ctx); });
  };
  addLookupFlags(cmd->Flags(), &opts->lookup);
  return cmd;
}

}  // namespace vex::cmd
