#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer.
#   asan: AddressSanitizer + UBSan (VEX_SANITIZE=ON) over the whole suite,
#         without the long fuzz and packaging labels.
#   tsan: ThreadSanitizer over the tests that exercise threads: the progress
#         bar, the token cache / concurrent Bearer requests, registry copies
#         and concurrent lock-file updates. Only their targets are built.
# Extra arguments go to ctest (asan) or are ignored (tsan).
# Environment: BUILD_DIR overrides the build directory; JOBS the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
shift || true
jobs=${JOBS:-$(nproc)}
launcher=""
command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"

case "$mode" in
  asan)
    build=${BUILD_DIR:-build-asan}
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVEX_SANITIZE=ON -DVEX_BUILD_TESTS=ON $launcher >/dev/null
    cmake --build "$build" -j "$jobs"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    cd "$build"
    ctest --output-on-failure -j "$jobs" -LE 'fuzz|packaging|lint' "$@"
    ;;
  tsan)
    build=${BUILD_DIR:-build-tsan}
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVEX_SANITIZE=OFF $launcher \
      -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
    cmake --build "$build" -j "$jobs" --target vex_ui_tests vex_registry_tests vex_skill_tests
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    status=0
    run() {  # binary, gtest filter
      echo "== $1 --gtest_filter=$2"
      "$build/tests/$1" --gtest_filter="$2" || status=1
    }
    run vex_ui_tests 'Progress*'
    run vex_registry_tests 'RegistryBearerTest.*:RegistryProxyTest.BearerPullReusesTokenAndConnection:CopyTest.*'
    run vex_skill_tests 'LockFileTest.Concurrent*:LockFileTest.UpdateLockFile*'
    exit $status
    ;;
  *)
    echo "usage: $0 asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac
