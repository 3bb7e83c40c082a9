#!/usr/bin/env bash
# build.sh [build|test|asan]: configure and build with Ninja, optionally run the tests.
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-build}
jobs=$(nproc)
werror=${ZEL_WERROR:-OFF}
case "$mode" in
  build|test)
    cmake -S . -B build -G Ninja -DZEL_WERROR="$werror" >/dev/null
    cmake --build build -j "$jobs"
    if [ "$mode" = test ]; then
      ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
    fi ;;
  asan)
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON -DZEL_WERROR="$werror" >/dev/null
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 ;;
  *) echo "usage: $0 [build|test|asan]" >&2; exit 2 ;;
esac
