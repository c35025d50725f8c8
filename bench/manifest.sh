#!/usr/bin/env bash
# bench/manifest.sh: what checking blocks against a manifest costs. SHA-256's rate on one
# core, as libcrypto gives it (`openssl speed -evp sha256`, on 64 KiB and 16 KiB buffers,
# about the size of a compressed block), and `unmivex -t` on an image of the benchmark ISO
# (bench/run.sh's) with and without --manifest, on 1 worker and on all, and
# `unmivex --make-manifest` beside them: each figure the fastest of RUNS passes, the ways
# taking turns, in MB/s of inflated bytes like the inflating benchmark's.
#
# Usage (Debian 12; needs xorriso to build the ISO once, and openssl):
#     bench/manifest.sh
# Settings, all optional, as environment variables:
#     RUNS=3             passes per figure
#     LEVEL="-c 9"       mkmivex options of the image
#     BENCH_DIR=/tmp/mkmivex-bench   where the ISO is cached and the image goes
#     ISO_MB=800         wanted ISO size in MB; the ISO is reused while it exists
#     BUILD_DIR=path     CMake build tree with mkmivex and unmivex (default: build/)
#     RESULTS=path       where the figures go (default: bench/results/manifest.txt)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$REPO/bench/common.sh"
RUNS=${RUNS:-3}
LEVEL=${LEVEL:--c 9}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
RESULTS=${RESULTS:-$REPO/bench/results/manifest.txt}
MKMIVEX=$BUILD_DIR/mkmivex
UNMIVEX=$BUILD_DIR/unmivex
[[ -x $MKMIVEX && -x $UNMIVEX ]] || die "build mkmivex and unmivex first (scripts/build.sh)"
have openssl || die "openssl is needed for SHA-256's rate"

# Seconds a command takes, its output thrown away.
seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || die "failed: $*"
  end=$(date +%s.%N)
  calc "$end - $start"
}

# SHA-256 on one core, in MB/s (openssl speed counts in 1000-byte units).
sha256_rate() {
  openssl speed -evp sha256 -bytes "$1" -seconds 3 2>/dev/null | awk '/^sha256/ { printf "%.0f", $2 / 1000 }'
}

{
  note "mkmivex manifest benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  note "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  note "$(openssl version); the processor $(grep -qm1 sha_ni /proc/cpuinfo && echo has || echo lacks) the SHA extensions"
  note "unmivex: $(describe_build "$UNMIVEX")"
  note ""
  note "SHA-256 on one core (openssl speed -evp sha256, best of 3 runs of 3 s):"
  for bytes in 65536 16384; do
    best=0
    for _ in 1 2 3; do
      rate=$(sha256_rate "$bytes")
      ((rate > best)) && best=$rate
    done
    note "  $bytes-byte buffers: $best MB/s"
  done
  note ""
  make_iso
  image=$BENCH_DIR/manifest-bench.mivex
  # shellcheck disable=SC2086
  "$MKMIVEX" $LEVEL "$ISO" "$image" >/dev/null 2>&1 || die "mkmivex failed"
  "$UNMIVEX" --make-manifest "$image.manifest" "$image" || die "unmivex --make-manifest failed"
  image_bytes=$(stat -c %s "$image")
  note "image: mkmivex $LEVEL, $image_bytes bytes ($(fmt %.1f "$(calc "100 * $image_bytes / $ISO_BYTES")")% of the ISO)"
  note ""
  note "unmivex, MB/s of inflated bytes (best of $RUNS):"
  note "                               1 worker   all workers"
  declare -A best=()
  ways=(plain manifest make)
  for ((run = 0; run < RUNS; run++)); do
    for way in "${ways[@]}"; do
      for workers in 1 0; do
        case $way in
          plain) took=$(seconds_of "$UNMIVEX" -t -T "$workers" "$image") ;;
          manifest) took=$(seconds_of "$UNMIVEX" -t -T "$workers" --manifest "$image.manifest" "$image") ;;
          make) took=$(seconds_of "$UNMIVEX" -T "$workers" --make-manifest "$BENCH_DIR/made.manifest" "$image") ;;
        esac
        rate=$(calc "$ISO_BYTES / 1e6 / $took")
        key=$way:$workers
        if [[ -z ${best[$key]:-} ]] || (($(calc "$rate > ${best[$key]}"))); then
          best[$key]=$rate
        fi
      done
    done
  done
  for way in "${ways[@]}"; do
    case $way in
      plain) label="unmivex -t" ;;
      manifest) label="unmivex -t --manifest" ;;
      make) label="unmivex --make-manifest" ;;
    esac
    printf '  %-27s %8.0f %12.0f\n' "$label" "${best[$way:1]}" "${best[$way:0]}"
  done
} | tee "$RESULTS"
