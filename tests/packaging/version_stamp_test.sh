#!/usr/bin/env bash
# The build's commit stamp (cmake/VersionStamp.cmake) and the stamp of the
# built binary:
#   version_stamp_test.sh SOURCE_DIR BINARY
set -euo pipefail
source_dir=$1
bin=$2
script="$source_dir/cmake/VersionStamp.cmake"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vex-stamp-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The commit a tree gets stamped with.
stamp() {  # DIR [OVERRIDE]
  cmake -DSOURCE_DIR="$1" -DOUTPUT="$scratch/stamp.h" -DGIT_COMMIT="${2:-}" -P "$script"
  sed -n 's/^#define VEX_GIT_COMMIT "\(.*\)"$/\1/p' "$scratch/stamp.h"
}

mkdir -p "$scratch/plain" "$scratch/repo/sub"
[ "$(stamp "$scratch/plain")" = "" ] || fail "a tree without git gets a commit"
[ "$(stamp "$scratch/plain" abc1234)" = "abc1234" ] || fail "an explicit commit is not taken as it is"

git -C "$scratch/repo" init -q
echo x >"$scratch/repo/file"
git -C "$scratch/repo" add file
git -C "$scratch/repo" -c user.name=t -c user.email=t@example.com commit -q -m one
head=$(git -C "$scratch/repo" rev-parse --short=8 HEAD)
[ "$(stamp "$scratch/repo")" = "$head" ] || fail "a checkout is not stamped with its commit $head"
[ "$(stamp "$scratch/repo" abc1234)" = "abc1234" ] || fail "an explicit commit does not win over git"
# A tree unpacked inside another checkout is not that checkout.
[ "$(stamp "$scratch/repo/sub")" = "" ] || fail "a subdirectory of a checkout gets its commit"

# The header is left alone when its text does not change.
stamp "$scratch/repo" >/dev/null
touch -d '2000-01-01' "$scratch/stamp.h"
stamp "$scratch/repo" >/dev/null
[ "$(stat -c %Y "$scratch/stamp.h")" = "$(date -d 2000-01-01 +%s)" ] || fail "an unchanged stamp was rewritten"

# The binary under test: built from a checkout it names a commit of it,
# otherwise the default.
commit=$("$bin" version | sed -n 's/^  git commit: //p')
echo "binary stamp: $commit"
if git -C "$source_dir" rev-parse --show-toplevel >/dev/null 2>&1 &&
   [ "$(cd "$(git -C "$source_dir" rev-parse --show-toplevel)" && pwd -P)" = "$(cd "$source_dir" && pwd -P)" ]; then
  [[ "$commit" =~ ^[0-9a-f]{8}$ ]] || fail "a build from a checkout shows $commit"
  git -C "$source_dir" cat-file -e "$commit^{commit}" || fail "$commit is not a commit of the checkout"
else
  [ "$commit" = "f5ef75ec" ] || fail "a build without git shows $commit, not the default"
fi
echo "PASS"
