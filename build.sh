#!/usr/bin/env bash
# build.sh [build|test|asan|fuzz [seconds]]: configure and build with Ninja,
# optionally run the tests, the sanitizer build's tests, or every fuzz target.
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
  fuzz)
    seconds=${2:-60}
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_FUZZ=ON >/dev/null
    targets=$(cmake --build build-fuzz --target help | sed -n 's/^\([a-z_]*_fuzz\):.*/\1/p')
    [ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
    cmake --build build-fuzz -j "$jobs" --target $targets
    for t in $targets; do
      corpus=$(find . -path ./build\* -prune -o -type d -path "*/fuzz/corpus/${t#tc_send_}" -print | head -n 1)
      echo "fuzzing $t for ${seconds}s ${corpus:+with corpus $corpus}"
      work=$(mktemp -d)
      [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
      build-fuzz/bin/"$t" -max_total_time="$seconds" -max_len=8192 -print_final_stats=0 "$work" >"build-fuzz/$t.log" 2>&1 \
        || { tail -n 40 "build-fuzz/$t.log"; rm -rf "$work"; exit 1; }
      rm -rf "$work"
    done ;;
  *) echo "usage: $0 [build|test|asan|fuzz [seconds]]" >&2; exit 2 ;;
esac
