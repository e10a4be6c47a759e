#!/usr/bin/env bash
# Installs the npm packages that a test folder's package.json and
# package-lock.json pin (versions and integrity hashes) into a folder of the
# build tree, with `npm ci`; a copy installed from the same lock is kept.
#   scripts/install-npm-packages.sh SOURCE_DIR PREFIX    # -> PREFIX/node_modules
set -euo pipefail
src=${1:?usage: $0 SOURCE_DIR PREFIX}
prefix=${2:?usage: $0 SOURCE_DIR PREFIX}
if [ -d "$prefix/node_modules" ] && cmp -s "$src/package-lock.json" "$prefix/package-lock.json"; then
  exit 0
fi
command -v npm >/dev/null || { echo "npm not found: run scripts/install-deps.sh" >&2; exit 1; }
mkdir -p "$prefix"
cp "$src/package.json" "$src/package-lock.json" "$prefix/"
cd "$prefix"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
