#!/usr/bin/env bash
# build.sh [setup|build|test|asan|fuzz [seconds]|demo [--keep]|bench|release]:
# configure and build with Ninja, optionally run the tests, the sanitizer
# build's tests, every fuzz target, a demonstration node or the benchmarks;
# "release" builds the programs alone, without the test hooks.
# "setup" first installs what a fresh Debian machine lacks (apt-get), then
# builds.
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-build}
jobs=$(nproc)
werror=${ZEL_WERROR:-OFF}
install_packages() {
  local need=()
  for p in cmake ninja-build g++ libgtest-dev libgmock-dev libsqlite3-dev clang libclang-rt-14-dev; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || {
      echo "setup: missing packages: ${need[*]}; install them as root (apt-get install ${need[*]})" >&2
      exit 1
    }
    sudo="sudo"
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
}

# The code before the node's records moved into one database: the benchmarks
# run its programs beside ours (ZEL_BENCH_BASELINE=<commit> names another).
baseline_commit=${ZEL_BENCH_BASELINE:-229d827}
# Builds zelnode and zeltcps of $baseline_commit in build/baseline (its
# source exported to build/baseline-src), reused while the commit is the
# same, and prints the folder of the programs; says why on standard error
# and fails when there is no git, no such commit or the build fails.
build_baseline() {
  local commit src=build/baseline-src out=build/baseline
  command -v git >/dev/null && commit=$(git rev-parse -q --verify "$baseline_commit^{commit}" 2>/dev/null) || {
    echo "baseline: commit $baseline_commit is not available here (git or the commit is missing)" >&2
    return 1
  }
  if [ "$(cat "$src/.commit" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$src" "$out"
    mkdir -p "$src"
    git archive "$commit" | tar -x -C "$src" || { echo "baseline: git archive $commit failed" >&2; return 1; }
    echo "$commit" > "$src/.commit"
  fi
  { cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
      cmake --build "$out" -j "$jobs" --target zelnode zeltcps; } > build/baseline.log 2>&1 || {
    echo "baseline: the build of $commit failed; see build/baseline.log" >&2
    return 1
  }
  echo "$(pwd)/$out/bin"
}

case "$mode" in
  setup)
    install_packages
    exec "$0" build ;;
  demo)
    # A node in a temporary folder, two distributions queued, its state shown,
    # then sent by zeltcps to the partner double on loopback; then one
    # distribution received by zeltr from the LU 6.2 partner double and shown
    # as routing finds it. The folder is removed at the end unless --keep is
    # given.
    keep=no
    case "${2:-}" in
      --keep) keep=yes ;;
      "") ;;
      *) echo "usage: $0 demo [--keep]" >&2; exit 2 ;;
    esac
    bin=${ZEL_BIN_DIR:-build/bin}
    [ -x "$bin/zelnode" ] || "$0" build
    zelnode="$(cd "$bin" && pwd)/zelnode"   # the hints at the end work from any folder
    work=$(mktemp -d -t ostrel-demo.XXXXXX)
    [ "$keep" = yes ] || trap 'rm -rf "$work"' EXIT
    export OSTMBASE="$work/node"
    # A heading, then lines that explain it.
    step() { printf '\n== %s\n' "$1"; shift; [ $# -eq 0 ] || printf '   %s\n' "$@"; }

    step "1. zelnode init: a node in $OSTMBASE from docs/example-node.cfg" \
         "This node is NETA.NODEA. Connection PARTNER1 goes over TCP/IP to NETB.NODEB," \
         "connection HOSTLU over LU 6.2 to NETC.NODEC."
    "$zelnode" init docs/example-node.cfg

    step "2. zelnode queue: a distribution for PARTNER1 at priority X'F0' (the highest)" \
         "with an agent object (a line of text) and a server object (100000 random bytes)."
    printf 'agent object of the demonstration\n' > "$work/agent.txt"
    head -c 100000 /dev/urandom > "$work/server.bin"
    id=$("$zelnode" queue PARTNER1 --priority F0 --agent "$work/agent.txt" --server "$work/server.bin")
    echo "queued: its control block is secure-list entry $id; the objects are in the node's file server"

    step "3. zelnode queue: a second one for PARTNER1 at priority X'80', without objects," \
         "for two destinations: NETB.NODEB (the partner) and NETC.NODEC (beyond it)."
    id=$("$zelnode" queue PARTNER1 --priority 80 --dest NETB.NODEB --dest NETC.NODEC)
    echo "queued: secure-list entry $id"

    step "4. zelnode show: the node's state. Look at" \
         "\"pools\": two transmission entries in use;" \
         "\"secure list\": what was queued, with priority, destinations and objects;" \
         "\"transmission lists\": the order a send agent for PARTNER1 takes them in, X'F0' first."
    "$zelnode" show

    step "5. The partner: NETB.NODEB's receive agent, played by the test double" \
         "tcp_receiver_partner as a whole node: it delivers what it receives into" \
         "$work/partner and answers with completion reports. It listens on a free port" \
         "of loopback, and the node's services file names that port for Ostrel-rcv."
    mkdir "$work/partner"
    "$bin/tcp_receiver_partner" --listen 0 --names NETB.NODEB/NETA.NODEA --objects "$work/partner" \
        --state "$work/partner.state" --record "$work/partner.record" --timeout 30 \
        recv-init accept node > "$work/partner.out" 2>&1 &
    partner=$!
    port=
    for _ in $(seq 100); do
      port=$(sed -n 's/^port //p' "$work/partner.out")
      [ -n "$port" ] && break
      sleep 0.1
    done
    [ -n "$port" ] || { echo "the partner double did not start: $(cat "$work/partner.out")" >&2; exit 1; }
    sed -i "s|^Ostrel-rcv[[:space:]].*|Ostrel-rcv\t$port/tcp|" "$OSTMBASE/services"
    echo "the partner listens on 127.0.0.1:$port"

    step "6. zelnode start zeltcps PARTNER1: the router's start of the send agent" \
         "zelnode counts the task and runs zeltcps with \"YI81 0\". The registry of this new" \
         "node was never reset, so the conversation opens with the reset exchange (RRMU," \
         "RAMU); then one distribution per send turn, X'F0' first, each completed by the" \
         "partner and purged (PRMU), and the normal end once nothing is left to say."
    # Reserved local ports (below 1024) are for root; others take a high range.
    [ "$(id -u)" -eq 0 ] || export ZEL_TCP_LOCAL_PORTS=39000-39999
    "$zelnode" start zeltcps PARTNER1 && echo "zeltcps ended with exit code 0"
    wait "$partner"
    echo "the partner recorded:"
    grep -E '^(node rrmu|delivered|node prmu|ctl DEALLOC)' "$work/partner.record" | sed 's/^/     /'

    step "7. The objects arrived byte for byte"
    cmp "$work/agent.txt" "$work/partner/dist-1.agent" && echo "agent object:  identical"
    cmp "$work/server.bin" "$work/partner/dist-1.server" && echo "server object: identical"

    step "8. zelnode show: the node afterwards" \
         "\"secure list\": empty, every distribution delivered and purged;" \
         "\"connections\": no task, no conversation, nothing held."
    "$zelnode" show

    step "9. zelsnasrv: the node's stand-in for the SNA server" \
         "It listens for LU 6.2 conversations at the Unix socket that" \
         "$OSTMBASE/cpic/server.addr names, and starts the receive agent zeltr for each" \
         "attach of the TP \"SNAD007\"."
    mkdir -p "$OSTMBASE/cpic"
    echo "$OSTMBASE/cpic/sna.sock" > "$OSTMBASE/cpic/server.addr"
    "$bin/zelsnasrv" > "$work/sna.out" 2>&1 &
    sna=$!
    for _ in $(seq 100); do
      grep -q '^listening' "$work/sna.out" && break
      sleep 0.1
    done
    grep -q '^listening' "$work/sna.out" || { echo "zelsnasrv did not start: $(cat "$work/sna.out")" >&2; exit 1; }
    echo "zelsnasrv is $(head -n 1 "$work/sna.out")"

    step "10. The partner over LU 6.2: NETC.NODEC's send agent, played by the test double" \
         "lu62_sender_partner. It attaches SNAD007 as NETC.LU1 in mode SNASVCMG (connection" \
         "HOSTLU), resets this node's receive registry, which was never reset, with an RRMU" \
         "(next MU_ID 1), then sends one distribution (DTMU) with an agent object of text and" \
         "a server object of 20000 random bytes. zeltr answers at its next send turn: the RAMU" \
         "that acknowledges the reset, then the completion report (CRMU) of MU_ID 1."
    printf 'agent object sent by NETC.NODEC\n' > "$work/lu62-agent.txt"
    head -c 20000 /dev/urandom > "$work/lu62-server.bin"
    "$bin/lu62_sender_partner" --record "$work/lu62.record" --units "$work/lu62.units" \
        attach:SNAD007:SNASVCMG:NETC.LU1 rrmu:1 "dtmu:1:1:$work/lu62-agent.txt:$work/lu62-server.bin" \
        send:65536:turn recv turn expect:dealloc:0 ||
      { kill "$sna"; echo "the partner double's script failed: $(cat "$work/lu62.record")" >&2; exit 1; }
    echo "the partner's script ran to its end: zeltr ended the conversation normally"
    # zeltr ends just after its deallocation; its last log line comes then.
    for _ in $(seq 100); do
      grep -q ' zeltr\[.* 40529 ' "$OSTMBASE/log/node.log" && break
      sleep 0.1
    done
    kill "$sna"
    wait "$sna" 2>/dev/null || true
    echo "the partner received these units (hex, LL first, then the unit's ID):"
    # The ID after the length names the unit: X'1586' RAMU, X'157A' CRMU.
    sed -e 's/^\(....1586.*\)/     RAMU \1/' -e 's/^\(....157[aA].*\)/     CRMU \1/' -e 's/^\([0-9a-fA-F]\)/     unit \1/' \
        "$work/lu62.units"

    step "11. zelnode routing: what routing finds now" \
         "The routing notice zeltr wrote, the secure-list entry it hands over and the" \
         "files of its objects, compared with what the partner sent."
    "$zelnode" routing | tee "$work/routing.out"
    received() { sed -n "s/^ *$1 file: //p" "$work/routing.out" | head -n 1; }
    cmp "$work/lu62-agent.txt" "$(received 'agent object')" && echo "agent object received:  identical"
    cmp "$work/lu62-server.bin" "$(received 'server object')" && echo "server object received: identical"

    step "12. Done" \
         "The node's message log tells the send agent's story: its start, the reset of" \
         "the MU_ID registry, each MU_ID assigned and purged, its end; then the receive" \
         "agent's: the conversation accepted, the registry reset, its end:"
    grep ' zeltcps\[' "$OSTMBASE/log/node.log" | cut -d' ' -f4- | sed 's/^/     /'
    echo "   and"
    grep ' zeltr\[' "$OSTMBASE/log/node.log" | cut -d' ' -f4- | sed 's/^/     /'
    if [ "$keep" = yes ]; then
      echo "   The node's message log: $OSTMBASE/log/node.log"
      echo "   The node is kept in $OSTMBASE. Look further with"
      echo "     OSTMBASE=$OSTMBASE $zelnode show"
      echo "   ($zelnode --help lists the commands); remove it with: rm -rf $work"
    else
      echo "   The demonstration node is removed now; ./build.sh demo --keep keeps it to look further."
    fi ;;
  build|test)
    cmake -S . -B build -G Ninja -DZEL_WERROR="$werror" >/dev/null
    cmake --build build -j "$jobs"
    if [ "$mode" = test ]; then
      status=0
      ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 || status=$?
      # ctest says "(Skipped)" without the reason: each skipped test with the
      # reason it printed, from ctest's log of this run.
      log=build/Testing/Temporary/LastTest.log
      if [ -f "$log" ] && grep -q '^Skip regular expression found' "$log"; then
        echo "Skipped tests, each with its reason:"
        awk -f tests/support/skipped_tests.awk "$log"
      fi
      exit "$status"
    fi ;;
  bench)
    # Every *_bench program (optimised, in the normal build folder), after a
    # line on the machine, since the figures only mean something beside it;
    # the benchmarks make their nodes and files under /tmp.
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR="$werror" >/dev/null
    benches=$(find . -path ./build\* -prune -o -name '*_bench.cpp' -print | sed 's|.*/||; s|\.cpp$||' | sort)
    cmake --build build -j "$jobs" --target $benches
    cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
    tmpfs=$(df -T /tmp | awk 'NR == 2 { print $2 " on " $1 }')
    echo "machine: $(nproc) cores, ${cpu:-unknown CPU}, /tmp is $tmpfs; $(date -u '+%Y-%m-%d %H:%M UTC')"
    if baseline_bin=$(build_baseline); then
      export ZEL_BENCH_BASELINE_BIN=$baseline_bin
      echo "the code before: commit $baseline_commit, its programs in $baseline_bin"
    else
      unset ZEL_BENCH_BASELINE_BIN
      echo "the code before: not built; its figures print -1"
    fi
    for b in $benches; do build/bin/"$b"; done ;;
  release)
    # The programs a release ships, with the tested build's flags but without
    # the test hooks (include/zel_test_hooks.h), in build-release/bin; no test
    # is built. A program that still carries a hook's name fails the build.
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TEST_HOOKS=OFF \
      -DZEL_WERROR="$werror" >/dev/null
    cmake --build build-release -j "$jobs" --target zel_programs
    hooks=$(grep -rhoE 'ZEL_TEST_HOOK\("ZEL_[A-Z0-9_]+"\)' --include='*.cpp' --include='*.h' \
              --exclude-dir='build*' --exclude-dir=tests . | sed 's/.*("\(.*\)")/\1/' | sort -u)
    [ -n "$hooks" ] || { echo "release: no test hooks found in the tree" >&2; exit 1; }
    status=0
    for h in $hooks; do
      for p in build-release/bin/*; do
        if grep -qF "$h" "$p"; then echo "release: $p carries the test hook $h" >&2; status=1; fi
      done
    done
    [ "$status" -eq 0 ] && echo "release: $(ls build-release/bin | wc -l) programs in build-release/bin, none with a test hook"
    exit "$status" ;;
  asan)
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON -DZEL_WERROR="$werror" >/dev/null
    cmake --build build-asan -j "$jobs"
    # The tests of random moments run a quarter of their rounds here: the
    # normal build runs them all, the sanitizers look at the same paths.
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ZEL_TEST_ROUNDS_PERCENT=${ZEL_TEST_ROUNDS_PERCENT:-25} \
      ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 ;;
  fuzz)
    seconds=${2:-60}
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_FUZZ=ON >/dev/null
    targets=$(cmake --build build-fuzz --target help | sed -n 's/^\([a-z0-9_]*_fuzz\):.*/\1/p')
    [ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
    cmake --build build-fuzz -j "$jobs" --target $targets
    # One target per core at a time, each for its whole time on its core.
    fuzz_one() {
      local t=$1 seconds=$2 corpus work
      corpus=$(find . -path ./build\* -prune -o -type d -path "*/fuzz/corpus/$t" -print | head -n 1)
      echo "fuzzing $t for ${seconds}s ${corpus:+with corpus $corpus}"
      work=$(mktemp -d)
      [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
      build-fuzz/bin/"$t" -max_total_time="$seconds" -max_len=8192 -print_final_stats=0 "$work" >"build-fuzz/$t.log" 2>&1 \
        || { echo "fuzzing $t failed:"; tail -n 40 "build-fuzz/$t.log"; rm -rf "$work"; return 1; }
      rm -rf "$work"
    }
    export -f fuzz_one
    printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1" "$2"' _ {} "$seconds" ;;
  *) echo "usage: $0 [setup|build|test|asan|fuzz [seconds]|demo [--keep]|bench|release]" >&2; exit 2 ;;
esac
