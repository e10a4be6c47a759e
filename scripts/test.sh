#!/usr/bin/env bash
# The project's test command: installs dependencies (and, into the build
# tree, the npm packages of the YAML test suite and of an independent
# signature verifier), builds with warnings as errors,
# runs every test (unit, integration against real registries, fuzz
# targets briefly, packaging), then the suite again under AddressSanitizer and
# UBSan (set VEX_SKIP_ASAN=1 to leave that out). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
launcher=""
if command -v ccache >/dev/null; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  export CCACHE_BASEDIR="$PWD"  # clones in other folders share the cache
fi
# The tests are turned on here, also in a build tree first configured
# without them (as the README's installation steps do).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEX_WERROR=ON -DVEX_BUILD_TESTS=ON $launcher >/dev/null
cmake --build "$build" -j "$(nproc)"
bash scripts/install-yaml-suite.sh "$build/yaml-test-suite"
bash scripts/install-sigstore-verify.sh "$build/sigstore-verify"
(cd "$build" && ctest --output-on-failure -j "$(nproc)" "$@")
if [ "${VEX_SKIP_ASAN:-0}" != 1 ]; then
  BUILD_DIR=build-asan bash scripts/sanitize.sh asan "$@"
fi
