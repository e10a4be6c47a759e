#!/usr/bin/env bash
# Installs the npm packages @sigstore/verify and @sigstore/bundle (an
# independent verifier of the signature format) into a folder of the build
# tree, for the signed-skills tests (tests/signing/). Versions and integrity
# hashes are pinned by tests/signing/sigstore/package-lock.json; an installed
# copy of those versions is kept. The 3.x releases run on Node 20.
#   scripts/install-sigstore-verify.sh PREFIX    # -> PREFIX/node_modules/@sigstore/verify
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:?usage: $0 PREFIX}
src=$here/tests/signing/sigstore
if [ -f "$prefix/package-lock.json" ] && cmp -s "$src/package-lock.json" "$prefix/package-lock.json" &&
   [ -f "$prefix/node_modules/@sigstore/verify/package.json" ]; then
  exit 0
fi
command -v npm >/dev/null || { echo "npm not found: run scripts/install-deps.sh" >&2; exit 1; }
mkdir -p "$prefix"
cp "$src/package.json" "$src/package-lock.json" "$prefix/"
cd "$prefix"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
