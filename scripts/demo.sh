#!/usr/bin/env bash
# The whole round trip on one machine, from a fresh Debian 12:
#   1. installs the packages the build needs (scripts/install-deps.sh),
#   2. builds vex-skill,
#   3. starts a throwaway registry on 127.0.0.1 (TLS with its own CA, Basic auth),
#   4. publishes examples/hello-skill as demo/hello-skill:1.0.0,
#   5. installs it into a temporary working directory and lists it,
#   6. restores it from the lock file alone in a teammate's directory and
#      verifies it there,
#   7. checks for updates, publishes 1.1.0 and checks again,
#   8. stops the registry.
# Everything it starts is stopped and everything it creates is removed when it
# ends, also on failure or Ctrl-C. Set BUILD_DIR to build elsewhere than build/.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

say() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vex-skill-demo.XXXXXX")
export VEX_LOCAL_REGISTRY_DIR="$work/registry"
registry_started=0
cleanup() {
  status=$?
  if [ "$registry_started" = 1 ]; then
    say "Stopping the registry"
    bash "$repo/scripts/local-registry.sh" stop || true
  fi
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    printf '\nThe demo failed (exit status %s); nothing was left running.\n' "$status" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "Installing build dependencies (scripts/install-deps.sh)"
bash scripts/install-deps.sh

say "Building vex-skill"
build=${BUILD_DIR:-build}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEX_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$build" --target vex-skill -j "$(nproc)"
bin=$(cd "$build" && pwd)/src/vex-skill
[ -x "$bin" ] || { echo "the build produced no $bin" >&2; exit 1; }

say "Starting a local registry on 127.0.0.1 (throwaway CA, Basic auth)"
registry_started=1
bash scripts/local-registry.sh start >"$work/registry.txt"
host=$(awk '$1 == "host:" {print $2}' "$work/registry.txt")
ca=$(awk '$1 == "ca" && $2 == "file:" {print $3}' "$work/registry.txt")
user=$(awk '$1 == "user:" {print $2}' "$work/registry.txt")
password=$(awk '$1 == "password:" {print $2}' "$work/registry.txt")
if [ -z "$host" ] || [ -z "$ca" ] || [ -z "$user" ] || [ -z "$password" ]; then
  cat "$work/registry.txt" >&2
  echo "could not read the registry's settings" >&2
  exit 1
fi
echo "registry: $host"
echo "CA:       $ca"
echo "user:     $user"

# The tool reads its credentials and the CA from the environment; the demo
# keeps away from the caller's own settings: no configuration file (a scratch
# HOME), no registry defaults, and no proxy for the local registry.
unset VEX_SKILL_REGISTRY VEX_SKILL_NAMESPACE VELMORA_CLOUD_VEX_SKILL_COMPAT_MODE VELMORA_CLOUD_VEX_SKILL_USER_AGENT
export REGISTRY_USERNAME=$user REGISTRY_PASSWORD=$password SSL_CERT_FILE=$ca
export NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}" no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
mkdir -p "$work/home"
vex() {
  printf '$ vex-skill %s\n' "$*"
  HOME="$work/home" "$bin" "$@"
}
echo "environment: REGISTRY_USERNAME=$user REGISTRY_PASSWORD=**** SSL_CERT_FILE=$ca"

say "Validating the example skill"
vex validate --directory examples/hello-skill

say "Publishing examples/hello-skill as demo/hello-skill:1.0.0"
vex publish --dir examples/hello-skill --registry "$host" --namespace demo --version 1.0.0

say "Installing the highest version into a fresh working directory"
mkdir -p "$work/project"
cd "$work/project"
echo "working directory: $PWD"
vex install hello-skill --registry "$host" --namespace demo
echo "files installed:"
find skills -type f | sort | sed 's/^/  /'
echo "skill-lock.json:"
sed 's/^/  /' skill-lock.json

say "Listing installed skills"
vex list

say "Checking for updates (registry and namespace come from skill-lock.json)"
vex update --all --check-only

say "A teammate with only skill-lock.json gets exactly the same skill"
mkdir -p "$work/teammate"
cp skill-lock.json "$work/teammate/"
cd "$work/teammate"
echo "working directory: $PWD (holds only skill-lock.json)"
vex restore --registry "$host"
vex verify --registry "$host"

say "Publishing version 1.1.0 and checking again"
cd "$work/project"
vex publish --dir "$repo/examples/hello-skill" --registry "$host" --namespace demo --version 1.1.0 --quiet
vex update --all --check-only

cd "$repo"
say "Stopping the registry"
bash scripts/local-registry.sh stop
registry_started=0

say "Demo finished: published, installed, listed, restored, verified and checked hello-skill against a local registry."
