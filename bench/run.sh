#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them against a private test
# registry. Arguments go to vex_bench, e.g.
#   bench/run.sh --scenarios small --runs 9
#   bench/run.sh --scenarios large,rss --large-mb 200 --rss-mb 1024
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build-bench}
launcher=""
command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEX_BUILD_BENCH=ON -DVEX_BUILD_TESTS=ON $launcher >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vex_bench vex_skillgen vex-skill
exec "$build/bench/vex_bench" "$@"
