#!/usr/bin/env bash
# Holds src/ to the naming rules of .clang-tidy (readability-identifier-naming
# alone: the rest of the profile is for people to run). Usage:
#   check-naming.sh BUILD_DIR   (a build with compile_commands.json)
# Exits 77 (skipped) when clang-tidy is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-naming.sh BUILD_DIR}
tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
[ -n "$tidy" ] || { echo "clang-tidy not installed"; exit 77; }
mapfile -t sources < <(git ls-files 'src/*.cc' 'src/*.cpp' 2>/dev/null || find src -name '*.cc' -o -name '*.cpp')
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 8 "$tidy" -p "$build" --quiet --checks='-*,readability-identifier-naming' \
    --warnings-as-errors='readability-identifier-naming' --header-filter="$PWD/src/.*\\.h\$" --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error
echo "naming: ${#sources[@]} sources clean"
