// Signing a manifest that a repository holds: the payload for it is signed
// with the key and added as one more layer to the repository's signature
// tag (signature.h), keeping the signatures already there.
//
// Sign runs on the calling thread; the target may be shared with others.
#pragma once

#include "base/status.h"
#include "registry/target.h"
#include "registry/types.h"
#include "trust/crypto.h"
#include "trust/signature.h"

namespace vex::trust {

// Signs subject with key in target (the repository of subject). The
// signature tag is read, extended and written back; when another signer
// wrote it in between and our layer is gone, that is done again (at most
// three times). A tag that holds no valid signature manifest, or as many
// layers as are read (kMaxSignatureLayers), is left alone and refused.
// Returns the number of signatures the tag holds now.
base::Result<size_t> Sign(registry::Target& target, const registry::Context& ctx, const Subject& subject,
                          const SigningKey& key);

}  // namespace vex::trust
