#!/usr/bin/env bash
# Start-up cost of the tool: the median wall time of `vex-skill version`
# next to that of /bin/true (process creation alone).
#   bench/startup.sh [path/to/vex-skill]   (default: a Release build in $BENCH_BUILD_DIR)
#   BENCH_RUNS=200 bench/startup.sh
# Uses hyperfine when installed, else a plain timing loop.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${BENCH_RUNS:-100}
bin=${1:-}
if [[ -z "$bin" ]]; then
  build=${BENCH_BUILD_DIR:-build-bench}
  launcher=""
  command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEX_BUILD_TESTS=OFF $launcher >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vex-skill >/dev/null
  bin="$build/src/vex-skill"
fi
[[ -x "$bin" ]] || { echo "not an executable: $bin" >&2; exit 1; }

# Median of one command in milliseconds, three decimals.
median_ms() {
  if command -v hyperfine >/dev/null; then
    local json
    json=$(mktemp)
    hyperfine -N --warmup 5 --runs "$runs" --export-json "$json" "$*" >/dev/null 2>&1
    python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1e3))' "$json"
    rm -f "$json"
    return
  fi
  local i start end
  for ((i = 0; i < 5; i++)); do "$@" >/dev/null; done
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $((end - start))
  done | sort -n | awk '{ t[NR] = $1 } END {
    m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "%.3f\n", m / 1e6 }'
}

tool=$(median_ms "$bin" version)
base=$(median_ms /bin/true)
echo "vex-skill version: median ${tool} ms"
echo "/bin/true:         median ${base} ms"
awk -v a="$tool" -v b="$base" 'BEGIN { printf "difference:        %.3f ms (%.1fx)\n", a - b, (b > 0 ? a / b : 0) }'
