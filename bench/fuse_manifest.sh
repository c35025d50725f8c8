#!/usr/bin/env bash
# bench/fuse_manifest.sh: what a signed manifest costs a first sequential pass through
# mivexfuse: dd bs=1M iflag=direct of MNT/image on a fresh mount, with and without
# --trust, the two alternating, and the medians compared.
#
# Usage (as root: it mounts FUSE in a private mount namespace):
#     bench/fuse_manifest.sh
# Settings, all optional, as environment variables:
#     REPS=3          passes of each kind
#     DATA_MB=512     size of the filesystem-like data the image is made of
#     CACHE=64M       the -c given to mivexfuse (0: uncached)
#     BENCH_DIR=/tmp/mkmivex-bench   where the image, its manifest and the key are kept
#     BUILD_DIR=path  CMake build tree of mkmivex, unmivex and mivexfuse (default: build/,
#                     which should be a Release build for figures worth keeping)
# It prints each pass's MB/s, then the medians and their ratio, with the target (within
# 10%) as PASS or FAIL.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$REPO/bench/common.sh"
BUILD_DIR=${BUILD_DIR:-$REPO/build}
REPS=${REPS:-3}
DATA_MB=${DATA_MB:-512}
CACHE=${CACHE:-64M}
[[ $(id -u) == 0 ]] || die "run as root"
have minisign || die "minisign is not installed"

mkdir -p "$BENCH_DIR"
SERVERS_LOG=$BENCH_DIR/fuse_manifest.log
: >"$SERVERS_LOG"
IMAGE=$BENCH_DIR/manifest-$DATA_MB.mivex
if [[ ! -s $IMAGE ]]; then
  # The system's libraries and programs, over and over: data that compresses as a disk does.
  find /usr/lib /usr/bin -type f -size +16k 2>/dev/null | xargs cat 2>/dev/null |
    head -c $((DATA_MB << 20)) >"$BENCH_DIR/manifest.raw" || true
  "$BUILD_DIR/mkmivex" "$BENCH_DIR/manifest.raw" "$IMAGE" 2>/dev/null
  rm -f "$BENCH_DIR/manifest.raw"
fi
KEY=$BENCH_DIR/manifest-bench
"$BUILD_DIR/unmivex" --make-manifest "$IMAGE.manifest" "$IMAGE" >/dev/null
minisign -G -W -f -p "$KEY.pub" -s "$KEY.sec" >/dev/null
minisign -S -s "$KEY.sec" -m "$IMAGE.manifest" >/dev/null

# Run inside the namespace: one fresh mount, one pass of dd, its MB/s.
pass() {
  local fuse=$1 mnt pid start end
  shift
  mnt=$(mktemp -d)
  "$fuse" -f -c "$CACHE" "$@" "$IMAGE" "$mnt" 2>>"$SERVERS_LOG" &
  pid=$!
  wait_ready "$mnt/image" "$pid" mivexfuse || die "$FAILURE"
  start=$(date +%s%N)
  dd if="$mnt/image" of=/dev/null bs=1M iflag=direct status=none
  end=$(date +%s%N)
  awk -v size="$(stat -c %s "$mnt/image")" -v ns=$((end - start)) \
    'BEGIN { printf "%.1f\n", size / 1e6 / (ns / 1e9) }'
  fusermount3 -u "$mnt"
  wait "$pid" || true
  rmdir "$mnt"
}

run_pass() {
  unshare -m --propagation private bash -c "$(declare -p IMAGE CACHE SERVERS_LOG); \
    $(declare -f pass wait_ready die); pass $(printf '%q ' "$@")"
}

plain=()
signed=()
for ((k = 1; k <= REPS; k++)); do
  plain+=("$(run_pass "$BUILD_DIR/mivexfuse")")
  signed+=("$(run_pass "$BUILD_DIR/mivexfuse" --trust "$KEY.pub")")
  printf 'pass %d: without a manifest %s MB/s, with --trust %s MB/s\n' "$k" "${plain[-1]}" \
    "${signed[-1]}"
done
without=$(printf '%s\n' "${plain[@]}" | median)
with=$(printf '%s\n' "${signed[@]}" | median)
ratio=$(awk -v a="$with" -v b="$without" 'BEGIN { printf "%.3f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.9) ? "PASS" : "FAIL" }')
printf 'median of %d, -c %s: without %s MB/s, with --trust %s MB/s: %s of it (%s: within 10%%)\n' \
  "$REPS" "$CACHE" "$without" "$with" "$ratio" "$verdict"
