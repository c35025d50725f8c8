#!/usr/bin/env bash
# bench/reader.sh: what checking every block against a manifest costs the random reader
# (lib/serve), measured in the library itself, without FUSE or NBD in the way: a first
# sequential pass (1 MiB reads from one thread, as dd bs=1M, on a fresh reader with the
# default cache and read-ahead) and random 4 KiB reads from THREADS threads, through the
# default cache and through none (mivexfuse -c 0), each on the
# image of bench/run.sh's ISO (64 KiB blocks), with and without its manifest, the two
# taking turns, RUNS times each; it prints every run and the medians. The image file is
# read through the page cache, so the figures are the reader's own work: the digest, the
# inflating, the cache.
#
# Usage (Debian 12, as root if packages are missing):
#     bench/reader.sh
# Settings, all optional, as environment variables:
#     RUNS=3             runs of each kind, alternating with and without the manifest
#     THREADS=16         threads of the random reads (bench/serve.sh's 4 jobs of 16 requests
#                        in flight keep about as many busy)
#     SECONDS_EACH=10    how long each random run reads
#     BENCH_DIR=/tmp/mkmivex-bench   where the ISO is cached and the image goes
#     ISO_MB=800         wanted ISO size in MB; the ISO is reused while it exists
#     BUILD_DIR=path     CMake build tree (default: BENCH_DIR/reader-build, Release)
#     RESULTS=path       where the figures go (default: bench/results/reader.txt)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$REPO/bench/common.sh"
RUNS=${RUNS:-3}
THREADS=${THREADS:-16}
SECONDS_EACH=${SECONDS_EACH:-10}
BUILD_DIR=${BUILD_DIR:-$BENCH_DIR/reader-build}
RESULTS=${RESULTS:-$REPO/bench/results/reader.txt}
N=$(nproc)

missing=()
for tool in xorriso cmake c++; do
  have "$tool" || missing+=("$tool")
done
((${#missing[@]} == 0)) || install_packages xorriso cmake g++ zlib1g-dev libdeflate-dev libssl-dev \
  libsodium-dev
mkdir -p "$BENCH_DIR"

{
  note "mkmivex random reader with and without a manifest, $(date -u '+%Y-%m-%d %H:%M UTC')"
  note "Machine: $N processors; CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  note "Load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  make_iso
  note "Building in $BUILD_DIR (Release) ..."
  cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    >"$BENCH_DIR/reader-build.log" 2>&1
  cmake --build "$BUILD_DIR" -j "$N" --target mkmivex unmivex reader_read >>"$BENCH_DIR/reader-build.log" 2>&1 ||
    die "the build failed, see $BENCH_DIR/reader-build.log"
  image=$BENCH_DIR/reader.mivex
  "$BUILD_DIR/mkmivex" -b 65536 "$ISO" "$image" >/dev/null 2>&1 || die "mkmivex failed"
  "$BUILD_DIR/unmivex" --make-manifest "$image.manifest" "$image" >/dev/null ||
    die "unmivex --make-manifest failed"
  cat "$image" >/dev/null
  note "Image: $(stat -c %s "$image") bytes, 64 KiB blocks; manifest $(stat -c %s "$image.manifest") bytes"
  if have openssl; then
    note "SHA-256 on one core (openssl speed -evp sha256, 16 KiB): $(openssl speed -evp sha256 \
      -bytes 16384 -seconds 3 2>/dev/null | awk '/^sha256/ { printf "%.0f", $NF / 1000 }') MB/s"
  fi
  # Per test and kind, the rates and the CPU times of the runs, each a list.
  declare -A rates cpus
  run_one() {
    local key=$1 rate cpu
    shift
    read -r rate cpu < <("$BUILD_DIR/bench/reader_read" "$@")
    rates[$key]+=" $rate"
    cpus[$key]+=" $cpu"
  }
  for ((run = 1; run <= RUNS; run++)); do
    for with in none "$image.manifest"; do
      kind=$([[ $with == none ]] && echo without || echo with)
      run_one "first-$kind" first-pass "$image" "$with"
      run_one "random-$kind" random "$image" "$with" "$THREADS" "$SECONDS_EACH"
      run_one "uncached-$kind" random "$image" "$with" "$THREADS" "$SECONDS_EACH" 0
    done
  done
  note ""
  note "Medians of $RUNS runs, and the runs (without; with). CPU time, summed over the threads,"
  note "is what the work costs whatever else the machine runs; the rates follow the load too."
  row() {
    local label=$1 key=$2 list=$3 without with
    local -n values=$list
    # shellcheck disable=SC2086
    without=$(printf '%s\n' ${values[$key-without]} | median)
    # shellcheck disable=SC2086
    with=$(printf '%s\n' ${values[$key-with]} | median)
    note "$(printf '  %-40s %10s %10s (%+.1f%%)  %s;%s' "$label" "$without" "$with" \
      "$(calc "100 * ($with - $without) / $without")" "${values[$key-without]}" \
      "${values[$key-with]}")"
  }
  note "$(printf '  %-40s %10s %10s' "" without with)"
  row "first pass, MB/s" first rates
  row "first pass, CPU us per MB" first cpus
  row "random 4 KiB ($THREADS threads), reads/s" random rates
  row "random 4 KiB, CPU us per read" random cpus
  row "random 4 KiB without a cache, reads/s" uncached rates
  row "random 4 KiB without a cache, CPU us/read" uncached cpus
  note "Load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
} 2>&1 | tee "$RESULTS"
