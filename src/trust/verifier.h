// Checking that a manifest is signed: at least one signature in the
// repository's signature tag must verify with one of the trusted keys and
// its payload must name exactly that manifest digest and that repository.
// The repository is compared by its path (namespace and name), not by the
// registry host, so a copy on a mirror keeps its signatures valid.
//
// What the registry serves is untrusted: the signature manifest, the
// payloads and the signatures are read within the bounds of signature.h,
// and a signature for another digest, served under this digest's tag, does
// not pass. Verify runs on the calling thread; the target may be shared.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "registry/target.h"
#include "registry/types.h"
#include "trust/crypto.h"
#include "trust/signature.h"

namespace vex::trust {

// A key a signature may come from, and the name the policy gives it.
struct TrustedKey {
  std::string name;
  PublicKey key;
};

// The key a signature verified with.
struct Verified {
  std::string key_name;
  std::string fingerprint;  // PublicKey::Fingerprint
};

// The marks of the three refusals (test with status.Is(...)):
// no signature at all;
const base::Status& ErrUnsigned();
// signatures, but none that a trusted key verifies (a signature does not
// name its key, so one by another key and a damaged one read the same; so
// does a signature manifest or layer that breaks the format's rules);
const base::Status& ErrUntrusted();
// a signature a trusted key verifies, whose payload names another manifest
// digest or another repository.
const base::Status& ErrOtherArtifact();

// Checks subject's signatures in target against keys. The refusals read
//   "not signed: no signature of <digest> in <registry>/<repository>"
//   "no trusted signature: none of the <n> signature(s) of <digest> verifies with a trusted key"
//   "signed for another artifact: a trusted key signed <ref>@<digest>, not <repository>@<digest>"
// (an invalid signature manifest adds its cause to the second). A failure
// to reach the registry is returned as it is, without a mark.
base::Result<Verified> Verify(registry::Target& target, const registry::Context& ctx, const Subject& subject,
                              const std::vector<TrustedKey>& keys);

}  // namespace vex::trust
