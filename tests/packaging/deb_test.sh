#!/usr/bin/env bash
# Builds the .deb of a configured build tree, unpacks it with dpkg -x into a
# scratch root and checks that what a user would get works:
#   deb_test.sh BUILD_DIR EXAMPLE_SKILL_DIR VERSION
set -euo pipefail
build=$1
skill=$2
version=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vex-deb-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Own output directory: cpack's staging tree stays out of the build directory,
# so this can run beside other tests.
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack did not build the package"; }
debs=("$scratch"/out/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "expected one .deb, found: ${debs[*]}"; fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Control data: the name, the version, and dependencies on the Debian runtime
# libraries (filled in by dpkg-shlibdeps), not on development packages.
[ "$(dpkg-deb -f "$deb" Package)" = vex-skill ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for lib in libc6 libstdc++6 libcurl4 libssl3 zlib1g libfyaml0 libsodium23; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done
# gzip is zlib's; libarchive and the libraries it pulls in are not needed.
if grep -q libarchive <<<"$depends"; then fail "Depends names libarchive"; fi
if grep -q yaml-cpp <<<"$depends"; then fail "Depends names yaml-cpp (the frontmatter is read with libfyaml)"; fi
if grep -q -- '-dev' <<<"$depends"; then fail "Depends names a development package"; fi

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/vex-skill \
         usr/share/man/man1/vex-skill.1.gz \
         usr/share/bash-completion/completions/vex-skill \
         usr/share/zsh/vendor-completions/_vex-skill \
         usr/share/fish/vendor_completions.d/vex-skill.fish; do
  [ -s "$root/$f" ] || fail "package lacks /$f"
done
bash -n "$root/usr/share/bash-completion/completions/vex-skill" || fail "bash completion does not parse"
head -n1 "$root/usr/share/zsh/vendor-completions/_vex-skill" | grep -q '^#compdef vex-skill' || fail "zsh completion header"
gzip -dc "$root/usr/share/man/man1/vex-skill.1.gz" >"$scratch/man.roff"
grep -q '^\.TH VEX\\-SKILL 1' "$scratch/man.roff" || fail "man page header"
for cmd in install publish update list validate; do
  grep -q "^\.SS $cmd\$" "$scratch/man.roff" || fail "man page lacks $cmd"
done

# The unpacked binary runs from its new place, with nothing from the build
# tree and no configuration of the caller's.
export HOME="$scratch/home"
mkdir -p "$HOME"
unset VELMORA_CLOUD_VEX_SKILL_COMPAT_MODE
bin="$root/usr/bin/vex-skill"
out=$("$bin" --version) || fail "--version exited with $?"
[[ "$out" == "vex-skill version $version-"* ]] || fail "unexpected --version output: $out"
echo "$out"

cp -r "$skill" "$scratch/skill"
out=$(cd "$scratch" && "$bin" validate --directory "$scratch/skill") || fail "validate exited with $?: $out"
echo "$out"
grep -qx 'Validation passed!' <<<"$out" || fail "validate did not pass"
echo "PASS"
