#!/usr/bin/env bash
# Installs the npm packages @sigstore/verify and @sigstore/bundle (an
# independent verifier of the signature format) into a folder of the build
# tree, for the signed-skills tests (tests/signing/). Versions and integrity
# hashes are pinned by tests/signing/sigstore/package-lock.json; the 3.x
# releases run on Node 20.
#   scripts/install-sigstore-verify.sh PREFIX    # -> PREFIX/node_modules/@sigstore/verify
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$here/scripts/install-npm-packages.sh" "$here/tests/signing/sigstore" "${1:?usage: $0 PREFIX}"
