#include "cmd/lock_jobs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "auth/credentials.h"
#include "auth/registry_value.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "project/restore_job.h"
#include "registry/prefetched_target.h"

namespace vex::cmd {

namespace {

// Manifests fetched at the same time, and what is kept of them: a skill's
// manifest is about a kilobyte, and a registry that answers with more gets
// its manifests fetched by the jobs, within the copy's own budget.
constexpr int kPrefetchers = 32;
constexpr int64_t kMaxPrefetchedManifest = 256 * 1024;
constexpr int64_t kMaxPrefetchedBytes = 16 * 1024 * 1024;

// Fetches the manifest pull names; when that works, pull opens a target that
// already holds it.
void prefetchManifest(oci::UnpackerConfig* pull, const registry::Context& ctx, std::atomic<int64_t>* held,
                      RefusedCredentials* refused) {
  auto remote = oci::OpenRemote(pull->OpenRemote, oci::RemoteParamsOf(*pull));
  if (!remote.ok()) return;
  const registry::Context scoped =
      ctx.WithScope(registry::RepositoryScope(pull->Namespace + "/" + pull->Name, /*push=*/false));
  auto manifest = (*remote)->FetchManifest(scoped, pull->Version);
  if (!manifest.ok()) refused->Note(manifest.status(), pull->Registry);
  if (!manifest.ok() || manifest->descriptor.size > kMaxPrefetchedManifest) return;
  if (held->fetch_add(manifest->descriptor.size) + manifest->descriptor.size > kMaxPrefetchedBytes) return;
  std::shared_ptr<registry::Target> target =
      std::make_shared<registry::PrefetchedTarget>(*remote, pull->Version, std::move(*manifest));
  pull->OpenRemote = [target](const oci::RemoteParams&) -> base::Result<std::shared_ptr<registry::Target>> {
    return target;
  };
}

bool isManifestDigest(const std::string& digest) {
  constexpr std::string_view kPrefix = "sha256:";
  return digest.size() == kPrefix.size() + 64 && digest.starts_with(kPrefix) &&
         digest.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string::npos;
}

}  // namespace

void addLockedFlags(cli::FlagSet& flags, LockedFlags* locked) {
  flags.String(&locked->registry, "registry", "r", "", "Registry the credentials are for");
  flags.Int(&locked->jobs, "jobs", "j", 4, "Skills handled at the same time");
  addLoginFlags(flags, &locked->login);
}

base::Result<auth::ResolvedParams> resolveCredentialRegistry(const LockedFlags& flags,
                                                             auth::SourceMap* sources_out) {
  auto resolver = auth::NewParamResolver();
  if (!resolver.ok()) return resolver.status().Wrap("failed to initialize parameter resolver");
  auto [params, sources] =
      resolver->ResolveAll(flags.registry, "", flags.login.username, flags.login.password);
  if (sources_out != nullptr) *sources_out = sources;
  VEX_RETURN_IF_ERROR(normalizeRegistry(&params));
  if (params.registry.empty()) {
    return base::Status::Invalid(
        "registry is required. Please set it via --registry flag or VEX_SKILL_REGISTRY environment variable");
  }
  VEX_RETURN_IF_ERROR(requireCredentials(params));
  VEX_RETURN_IF_ERROR(bindCredentials(auth::CredentialScope::Of(*resolver, params, sources), &params));
  return params;
}

base::Result<std::vector<skill::SkillLockEntry>> chooseLocked(const skill::SkillLock& lock,
                                                              const std::vector<std::string>& names) {
  if (names.empty()) return lock.skills;
  std::vector<skill::SkillLockEntry> chosen;
  for (const skill::SkillLockEntry& e : lock.skills) {
    if (std::find(names.begin(), names.end(), e.name) != names.end()) chosen.push_back(e);
  }
  for (const std::string& name : names) {
    if (lock.FindSkill(name) == nullptr) {
      return base::Status::NotFound(base::Sprintf("skill '%s' is not in skill-lock.json", name.c_str()));
    }
  }
  return chosen;
}

base::Result<oci::UnpackerConfig> lockedPull(const skill::SkillLockEntry& entry,
                                             const auth::ResolvedParams& creds,
                                             const oci::RemoteOpener& open) {
  VEX_RETURN_IF_ERROR(skill::CheckInstallName(entry.name));
  auto repo = repoNameOf(entry.name);
  if (!repo.ok()) return repo.status();
  VEX_RETURN_IF_ERROR(project::CheckRecordedDir(entry));
  if (entry.digest.empty()) {
    return base::Status::Invalid(base::Sprintf(
        "no digest recorded; reinstall it with '%s install --force' to record one", CmdPrefix().c_str()));
  }
  if (!isManifestDigest(entry.digest)) {
    return base::Status::Invalid("invalid digest " + base::Quote(entry.digest) + " recorded");
  }
  // A lock file from a clone may name any registry: the credentials go only
  // to the one they are for, and no other is asked anything. The entry's
  // value is read as a flag is (a lock file may have been written by hand).
  auto recorded = auth::NormalizeRegistry(entry.registry);
  if (!recorded.ok()) return recorded.status();
  if (!auth::SameRegistry(*recorded, creds.registry)) {
    return base::Status::Invalid(
        base::Sprintf("recorded registry %s is not %s, the registry the credentials are "
                      "for; nothing was sent to it",
                      base::Quote(entry.registry).c_str(), base::Quote(creds.registry).c_str()));
  }
  return oci::UnpackerConfig{
      .Registry = *recorded,
      .Namespace = entry.namespace_,
      .Name = *repo,
      .Version = entry.digest,
      .Username = creds.username,
      .Password = creds.password,
      .OutputDir = entry.install_dir,
      .CLIVersion = FullVersion(),
      .OpenRemote = open,
  };
}

std::vector<base::Result<oci::UnpackerConfig>> lockedPulls(const std::vector<skill::SkillLockEntry>& entries,
                                                           const auth::ResolvedParams& creds,
                                                           const oci::RemoteOpener& open) {
  std::vector<base::Result<oci::UnpackerConfig>> pulls;
  pulls.reserve(entries.size());
  for (const skill::SkillLockEntry& entry : entries) pulls.push_back(lockedPull(entry, creds, open));
  return pulls;
}

void prefetchManifests(std::vector<base::Result<oci::UnpackerConfig>>* pulls,
                       const std::function<bool(const oci::UnpackerConfig&)>& wanted,
                       const registry::Context& ctx, RefusedCredentials* refused) {
  std::atomic<int64_t> held{0};
  runInOrder(
      pulls->size(), kPrefetchers,
      [&](size_t i) {
        base::Result<oci::UnpackerConfig>& pull = (*pulls)[i];
        if (refused->Seen()) return;
        if (pull.ok() && wanted(*pull)) prefetchManifest(&*pull, ctx, &held, refused);
      },
      [](size_t) {});
}

void runInOrder(size_t count, int jobs, const std::function<void(size_t)>& job,
                const std::function<void(size_t)>& report) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> done(count, false);
  size_t next = 0;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next == count) return;
        i = next++;
      }
      job(i);
      std::lock_guard<std::mutex> lock(mu);
      done[i] = true;
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  const size_t workers = std::min(count, static_cast<size_t>(std::max(jobs, 1)));
  for (size_t w = 0; w < workers; ++w) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer workers: the jobs still all run
    }
  }
  if (pool.empty()) worker();
  for (size_t i = 0; i < count; ++i) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done[i]; });
    lock.unlock();
    report(i);
  }
  for (std::thread& t : pool) t.join();
}

}  // namespace vex::cmd
