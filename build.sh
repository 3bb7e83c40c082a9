#!/usr/bin/env bash
# build.sh [setup|build|test|asan|fuzz [seconds]|demo]: configure and build
# with Ninja, optionally run the tests, the sanitizer build's tests, every
# fuzz target, or a demonstration node. "setup" first installs what a fresh
# Debian machine lacks (apt-get), then builds.
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-build}
jobs=$(nproc)
werror=${ZEL_WERROR:-OFF}
install_packages() {
  local need=()
  for p in cmake ninja-build g++ libgtest-dev libgmock-dev clang libclang-rt-14-dev; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
}

case "$mode" in
  setup)
    install_packages
    exec "$0" build ;;
  demo)
    [ -x build/bin/zelnode ] || "$0" build
    node=$(mktemp -d /tmp/ostrel-demo.XXXXXX)
    export OSTMBASE="$node/node"
    printf 'agent object of the demonstration\n' > "$node/agent.txt"
    head -c 100000 /dev/urandom > "$node/server.bin"
    build/bin/zelnode init docs/example-node.cfg
    build/bin/zelnode queue PARTNER1 --priority F0 --agent "$node/agent.txt" --server "$node/server.bin"
    build/bin/zelnode queue PARTNER1 --priority 80 --dest NETB.NODEB --dest NETC.NODEC
    build/bin/zelnode show
    echo "demonstration node: $OSTMBASE (log: $OSTMBASE/log/node.log)" ;;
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
  *) echo "usage: $0 [setup|build|test|asan|fuzz [seconds]|demo]" >&2; exit 2 ;;
esac
