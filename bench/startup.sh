#!/usr/bin/env bash
# Start-up cost of the tool: the median wall time of `vex-skill version`
# next to that of `skopeo --version` (another registry client in one binary;
# bar: at most 0.35 of it) and of /bin/true (process creation alone).
#   bench/startup.sh [path/to/vex-skill]   (default: a Release build in $BENCH_BUILD_DIR)
#   BENCH_RUNS=200 bench/startup.sh
# Uses hyperfine when installed, else a timing loop in Python.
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
  # Timed from Python, whose spawn costs well under a millisecond: a shell
  # loop around `date` would time its own two extra processes.
  python3 - "$runs" "$@" <<'PY'
import statistics, subprocess, sys, time
runs, argv = int(sys.argv[1]), sys.argv[2:]
for _ in range(5):
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
times = []
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    times.append(time.perf_counter() - start)
print("%.3f" % (statistics.median(times) * 1e3))
PY
}

tool=$(median_ms "$bin" version)
base=$(median_ms /bin/true)
echo "vex-skill version: median ${tool} ms ($(ldd "$bin" | wc -l) shared objects mapped)"
echo "/bin/true:         median ${base} ms"
awk -v a="$tool" -v b="$base" 'BEGIN { printf "vs /bin/true:      %.3f ms more (%.1fx)\n", a - b, (b > 0 ? a / b : 0) }'
status=0
if command -v skopeo >/dev/null; then
  ref=$(median_ms skopeo --version)
  echo "skopeo --version:  median ${ref} ms"
  awk -v a="$tool" -v b="$ref" 'BEGIN {
    r = b > 0 ? a / b : 0
    printf "vs skopeo:         ratio %.2f   bar <= 0.35   %s\n", r, (r <= 0.35 ? "PASS" : "FAIL")
    exit (r <= 0.35 ? 0 : 1) }' || status=1
else
  echo "skopeo not installed: no reference"
fi
exit $status
