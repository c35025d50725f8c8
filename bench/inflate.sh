#!/usr/bin/env bash
# bench/inflate.sh: what judging blocks as zlib does costs, beside libdeflate alone. Every
# block of images of the benchmark ISO (bench/run.sh's) is inflated whole, in memory, by
# bench/inflate_blocks.cc: libdeflate alone (the readers' way before the strict inflater),
# zlib (block_inflater), the strict inflater on a first pass (no record of any block) and
# again (the records of the first pass kept), with 1 thread and with THREADS threads
# taking blocks in turn, as read-ahead does. Before timing, it checks that the strict
# inflater's verdicts and bytes are zlib's on every block.
#
# Usage (Debian 12, as root if packages are missing):
#     bench/inflate.sh
# Settings, all optional, as environment variables:
#     THREADS=4          threads of the parallel column (the readers' read-ahead default)
#     RUNS=5             passes per figure; the fastest is shown
#     LEVELS="-c 9;-C 12"  mkmivex options of the images, separated by ';'
#     BENCH_DIR=/tmp/mkmivex-bench   where the ISO is cached and the images go
#     ISO_MB=800         wanted ISO size in MB; the ISO is reused while it exists
#     BUILD_DIR=path     CMake build tree (default: BENCH_DIR/inflate-build, Release)
#     RESULTS=path       where the figures go (default: bench/results/inflate.txt)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$REPO/bench/common.sh"
THREADS=${THREADS:-4}
RUNS=${RUNS:-5}
LEVELS=${LEVELS:--c 9;-C 12}
BUILD_DIR=${BUILD_DIR:-$BENCH_DIR/inflate-build}
RESULTS=${RESULTS:-$REPO/bench/results/inflate.txt}
N=$(nproc)

missing=()
for tool in xorriso cmake c++; do
  have "$tool" || missing+=("$tool")
done
((${#missing[@]} == 0)) || install_packages xorriso cmake g++ zlib1g-dev libdeflate-dev libssl-dev
mkdir -p "$BENCH_DIR"

{
  note "mkmivex inflating benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  note "Machine: $N processors; CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  note "Load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  make_iso
  note "Building in $BUILD_DIR (Release) ..."
  cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    >"$BENCH_DIR/inflate-build.log" 2>&1
  cmake --build "$BUILD_DIR" -j "$N" --target mkmivex mivex_serve >>"$BENCH_DIR/inflate-build.log" 2>&1 ||
    die "the build failed, see $BENCH_DIR/inflate-build.log"
  c++ -O2 -DNDEBUG -std=c++17 -I"$REPO" -o "$BUILD_DIR/inflate_blocks" \
    "$REPO/bench/inflate_blocks.cc" "$BUILD_DIR/lib/serve/libmivex_serve.a" \
    "$BUILD_DIR/lib/format/libmivex_format.a" -ldeflate -lcrypto -lz -pthread
  note "Source: $(describe_build "$BUILD_DIR/mkmivex")"
  IFS=';' read -r -a levels <<<"$LEVELS"
  for level in "${levels[@]}"; do
    image=$BENCH_DIR/inflate${level// /}.mivex
    # shellcheck disable=SC2086
    "$BUILD_DIR/mkmivex" $level "$ISO" "$image" >/dev/null 2>&1 || die "mkmivex $level failed"
    note ""
    note "mkmivex $level: $(stat -c %s "$image") bytes"
    "$BUILD_DIR/inflate_blocks" "$image" "$THREADS" "$RUNS"
    rm -f "$image"
  done
} | tee "$RESULTS.part"
mv "$RESULTS.part" "$RESULTS"
