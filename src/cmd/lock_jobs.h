// What restore and verify share: they work from skill-lock.json alone, on
// each entry's recorded registry, namespace, digest and directory, send the
// user's credentials only to the one registry they are for, and run a few
// entries at a time while reporting in lock order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "auth/resolver.h"
#include "base/status.h"
#include "cmd/install_common.h"
#include "oci/remote.h"
#include "oci/unpacker.h"
#include "skill/lock.h"

namespace vex::cmd {

// The authentication paragraph of restore's and verify's help: one registry
// gets the credentials.
#define VEX_LOCKED_AUTHENTICATION_HELP                                                                  \
  "Authentication:\n"                                                                                   \
  "  Fixed credentials mode only. Set REGISTRY_USERNAME and REGISTRY_PASSWORD environment variables,\n" \
  "  or use --username and --password (or --password-stdin) flags. They are sent only to the\n"         \
  "  registry named by --registry, VEX_SKILL_REGISTRY or the configuration file.\n"                     \
  "\n"

// The flags restore and verify share.
struct LockedFlags {
  std::string registry;
  LoginFlags login;
  int jobs = 4;
};
void addLockedFlags(cli::FlagSet& flags, LockedFlags* locked);

// The registry the credentials are for (--registry, VEX_SKILL_REGISTRY or
// the configuration file's current instance) and the credentials; each is
// required, and they must be for that registry (bindCredentials), so
// nothing is sent anywhere before they are known. `sources`, when given,
// gets where each value came from.
base::Result<auth::ResolvedParams> resolveCredentialRegistry(const LockedFlags& flags,
                                                             auth::SourceMap* sources = nullptr);

// The entries named (every one when `names` is empty), in lock order. A
// name with no entry fails the run before anything is done.
base::Result<std::vector<skill::SkillLockEntry>> chooseLocked(const skill::SkillLock& lock,
                                                              const std::vector<std::string>& names);

// The pull of exactly what an entry records (its manifest digest, from its
// own registry and namespace), after the checks a lock file someone else
// wrote needs: the name, the directory, the digest, and that the entry's
// registry is the one the credentials are for.
base::Result<oci::UnpackerConfig> lockedPull(const skill::SkillLockEntry& entry,
                                             const auth::ResolvedParams& creds,
                                             const oci::RemoteOpener& open);

// lockedPull of every entry, in order.
std::vector<base::Result<oci::UnpackerConfig>> lockedPulls(const std::vector<skill::SkillLockEntry>& entries,
                                                           const auth::ResolvedParams& creds,
                                                           const oci::RemoteOpener& open);

// Fetches beforehand the manifests of the pulls that passed their checks
// and that `wanted` accepts: all at once on the shared connection, so that
// the jobs that follow spend no round trip of their own on them. A manifest
// that cannot be fetched now is left to its job, which fetches it again and
// reports why it fails. A refusal of the credentials is noted in
// `refused`, and no further manifest is asked for once one was.
void prefetchManifests(std::vector<base::Result<oci::UnpackerConfig>>* pulls,
                       const std::function<bool(const oci::UnpackerConfig&)>& wanted,
                       const registry::Context& ctx, RefusedCredentials* refused);

// Runs job(i) for every i below count on up to `jobs` threads (at least
// one); report(i) runs on the calling thread, in index order, as soon as job
// i and every job before it are done.
void runInOrder(size_t count, int jobs, const std::function<void(size_t)>& job,
                const std::function<void(size_t)>& report);

}  // namespace vex::cmd
