#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (skips what is present).
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libfyaml-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  docker-registry skopeo apache2-utils openssl python3 python3-cryptography python3-nacl curl squid
  clang clang-tidy libclang-rt-14-dev ccache
  zsh fish  # the completion tests load the generated scripts into them (skipped without)
)
# npm installs the YAML test suite's cases into the build tree for the tests
# (scripts/install-yaml-suite.sh) and an independent signature verifier
# (scripts/install-sigstore-verify.sh). A Node.js that brings its own npm is kept.
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The registry and squid packages may start their own services (ports 5000 and
# 3128); the tests start their own instances on free ports and never use them.
for service in docker-registry squid; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$service" 2>/dev/null; then
    systemctl stop "$service" || true
  fi
done
