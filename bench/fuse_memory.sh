#!/usr/bin/env bash
# bench/fuse_memory.sh: the peak memory of mivexfuse (VmHWM) under many parallel readers,
# against the bound its man page gives: the cache, the reply buffers of 8 MiB, the index,
# and the program itself.
#
# Usage (as root: it mounts FUSE in a private mount namespace and drops the page cache):
#     bench/fuse_memory.sh [MIVEXFUSE...]
# Each mivexfuse given (default: build/mivexfuse) is measured in turn on the same image.
# Settings, all optional, as environment variables:
#     CACHE=8M        the -c given to mivexfuse
#     READERS=64      readers at once, each reading its own part of the image ...
#     BLOCK=64K       ... with dd, in reads of this size
#     DATA_MB=512     size of the filesystem-like data the image is made of
#     BENCH_DIR=/tmp/mkmivex-bench   where the image is kept
#     BUILD_DIR=path  CMake build tree of mkmivex and mivexfuse (default: build/)
# It prints one line per program: VmHWM and VmRSS at the end, in MiB.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO/build}
BENCH_DIR=${BENCH_DIR:-/tmp/mkmivex-bench}
CACHE=${CACHE:-8M}
READERS=${READERS:-64}
BLOCK=${BLOCK:-64K}
DATA_MB=${DATA_MB:-512}
FUSE_ENV=${FUSE_ENV:-}
[[ $(id -u) == 0 ]] || { echo "bench: run as root" >&2; exit 1; }
(($#)) || set -- "$BUILD_DIR/mivexfuse"

mkdir -p "$BENCH_DIR"
IMAGE=$BENCH_DIR/memory-$DATA_MB.mivex
if [[ ! -s $IMAGE ]]; then
  # The system's libraries and programs, over and over: data that compresses as a disk does.
  find /usr/lib /usr/bin -type f -size +16k 2>/dev/null | xargs cat 2>/dev/null |
    head -c $((DATA_MB << 20)) >"$BENCH_DIR/memory.raw" || true
  "$BUILD_DIR/mkmivex" "$BENCH_DIR/memory.raw" "$IMAGE" 2>/dev/null
  rm -f "$BENCH_DIR/memory.raw"
fi

# Run inside the namespace: mounts, reads with $READERS dd at once, prints the peak.
measure() {
  local fuse=$1 mnt pid k part
  mnt=$(mktemp -d)
  env $FUSE_ENV "$fuse" -f -c "$CACHE" "$IMAGE" "$mnt" &
  pid=$!
  for _ in $(seq 100); do [[ -e $mnt/image ]] && break; sleep 0.1; done
  part=$(($(stat -c %s "$mnt/image") / READERS))
  echo 3 >/proc/sys/vm/drop_caches
  for ((k = 0; k < READERS; k++)); do
    dd if="$mnt/image" of=/dev/null bs="$BLOCK" skip=$((k * part)) count=$part \
      iflag=skip_bytes,count_bytes status=none &
  done
  wait $(jobs -p | grep -v "^$pid\$")
  printf '%s: -c %s, %d readers of %s: VmHWM %s MiB, VmRSS %s MiB\n' "$fuse" "$CACHE" \
    "$READERS" "$BLOCK" \
    "$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")" \
    "$(awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")"
  fusermount3 -u "$mnt"
  wait "$pid" || true
  rmdir "$mnt"
}

for fuse in "$@"; do
  unshare -m --propagation private bash -c "$(declare -p IMAGE CACHE READERS BLOCK FUSE_ENV); \
    $(declare -f measure); measure $fuse"
done
