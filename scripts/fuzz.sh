#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) and runs
# each over its seed corpus for a bounded time. Inputs may grow to 1 MiB
# (-max_len), the size of hostile files and registry answers, and every
# target also starts from the long seeds fuzz/long_seeds.py writes.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Defaults: 10 seconds, every target. A longer run on demand:
#   scripts/fuzz.sh 600 fuzz_extract_layer
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (build jobs),
# FUZZ_RSS_MB (memory limit per target, default 2048: with 1 MiB inputs the
# corpus and the sanitizer's quarantine alone pass 512 MB).
# Exits 0 when every target ran clean, 1 on a crash (the reproducer's path is
# printed), 77 when no clang with libFuzzer is available.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift || true
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
rss=${FUZZ_RSS_MB:-2048}

cxx=""
for c in clang++ clang++-14; do
  if command -v "$c" >/dev/null; then cxx=$(command -v "$c"); break; fi
done
if [[ -z $cxx ]]; then
  echo "fuzz: skipped, no clang++ found" >&2
  exit 77
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe/p.cc"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/p.cc" -o "$probe/p" 2>/dev/null; then
  echo "fuzz: skipped, $cxx cannot link libFuzzer (install libclang-rt-dev)" >&2
  exit 77
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEX_BUILD_FUZZ=ON -DVEX_BUILD_TESTS=OFF -DVEX_WERROR=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for src in "$root"/fuzz/fuzz_*.cc; do targets+=("$(basename "$src" .cc)"); done
fi

max_len=$((1024 * 1024))
long_seeds="$build/long-seeds"
if command -v python3 >/dev/null; then
  python3 "$root/fuzz/long_seeds.py" "$long_seeds"
fi

failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  seeds="$root/fuzz/corpus/$t"
  work="$build/corpus/$t"      # new inputs land here, never in the source tree
  artifacts="$build/artifacts"
  mkdir -p "$work" "$artifacts" "$seeds" "$long_seeds/$t"
  log="$build/$t.log"
  echo "fuzz: $t for ${seconds}s"
  if "$bin" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb="$rss" -timeout=20 \
       -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work" "$seeds" "$long_seeds/$t" \
       >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rss_used=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
    largest=$(find "$work" "$seeds" "$long_seeds/$t" -type f -printf '%s\n' | sort -n | tail -1)
    echo "fuzz: $t ok, ${runs:-?} runs ($(( ${runs:-0} / (seconds > 0 ? seconds : 1) ))/s)," \
      "largest input ${largest:-0} bytes, peak RSS ${rss_used:-?} MB"
  else
    echo "fuzz: $t FAILED; log $log" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|.*runtime error|artifact_prefix|Test unit written)' \
      "$log" | head -20 >&2 || true
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failures in ${failed[*]}; reproduce with <binary> <artifact>" >&2
  exit 1
fi
