// Checks signatures of the simple-signing format with @sigstore/verify, an
// implementation that is not ours: each layer of a signature manifest
// becomes a message-signature bundle that names a bare public key.
//   node verify.js KEY.pub PAYLOAD_FILE SIGNATURE_BASE64
// Exit status 0 when the signature verifies, 1 (with the reason on standard
// error) when it does not. It checks the cryptography only; the caller
// compares what the payload claims.
'use strict';
const fs = require('fs');
const crypto = require('crypto');
const { bundleFromJSON } = require('@sigstore/bundle');
const { Verifier, toSignedEntity, toTrustMaterial } = require('@sigstore/verify');

const [keyFile, payloadFile, signature] = process.argv.slice(2);
const payload = fs.readFileSync(payloadFile);
const spki = crypto.createPublicKey(fs.readFileSync(keyFile)).export({ type: 'spki', format: 'der' });

const bundle = bundleFromJSON({
  mediaType: 'application/vnd.dev.sigstore.bundle.v0.3+json',
  verificationMaterial: {
    publicKey: { hint: 'project-key' },
    tlogEntries: [],
    timestampVerificationData: { rfc3161Timestamps: [] },
  },
  messageSignature: {
    messageDigest: { algorithm: 'SHA2_256', digest: crypto.createHash('sha256').update(payload).digest('base64') },
    signature,
  },
});
const trust = toTrustMaterial(
  { mediaType: '', certificateAuthorities: [], tlogs: [], ctlogs: [], timestampAuthorities: [] },
  { 'project-key': { rawBytes: spki, keyDetails: 'PKIX_ECDSA_P256_SHA_256' } },
);
try {
  new Verifier(trust, { tlogThreshold: 0, ctlogThreshold: 0, timestampThreshold: 0 }).verify(
    toSignedEntity(bundle, payload),
  );
} catch (e) {
  process.stderr.write(`not verified: ${e.message}\n`);
  process.exit(1);
}
