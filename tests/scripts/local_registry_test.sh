#!/usr/bin/env bash
# scripts/local-registry.sh as the README has a newcomer use it: start, paste
# the export line it prints, and publish and install with nothing else set.
#   local_registry_test.sh SOURCE_DIR VEX_BINARY
set -euo pipefail
src=$1
bin=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vex-local-registry-test.XXXXXX")
export VEX_LOCAL_REGISTRY_DIR=$scratch/registry
cleanup() {
  bash "$src/scripts/local-registry.sh" stop || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Nothing of the caller's may fill in a value the export line should give.
unset VEX_SKILL_REGISTRY VEX_SKILL_NAMESPACE REGISTRY_USERNAME REGISTRY_PASSWORD SSL_CERT_FILE SSL_CERT_DIR
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY
export HOME=$scratch/home
mkdir -p "$HOME"

bash "$src/scripts/local-registry.sh" start > "$scratch/start.txt"
cat "$scratch/start.txt"
line=$(grep -E '^  export ' "$scratch/start.txt") || fail "no export line"
eval "$line"
for var in VEX_SKILL_REGISTRY VEX_SKILL_NAMESPACE SSL_CERT_FILE REGISTRY_USERNAME REGISTRY_PASSWORD; do
  [ -n "${!var:-}" ] || fail "the export line does not set $var"
done

"$bin" publish --dir "$src/examples/hello-skill" --version 1.0.0 || fail "publish with the export line"
mkdir -p "$scratch/project"
cd "$scratch/project"
"$bin" install hello-skill || fail "install with the export line"
[ -f skills/hello-skill/SKILL.md ] || fail "nothing installed"
echo "ok"
