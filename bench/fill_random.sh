#!/usr/bin/env bash
# bench/fill_random.sh: random 4 KiB reads of an image at a distance once --prefetch all
# has filled the cache directory with it, against the same image mounted as a local file.
# It reads the images bench/compare.sh makes (run that first), served by lighttpd through
# bench/delay_proxy at RTT ms:
#   held     mivexfuse --prefetch all --cache-dir DIR URL MNT, once the stats file shows
#            the whole image held (the seconds that took, and the link's MiB/s, are shown)
#   local    mivexfuse IMAGE MNT, the image as a local file
# and fio reads MNT/image with ioengine=libaio direct=1: rand1, 1 job with 16 in flight;
# randN, 16 jobs with one each. Every held mount then reads MNT/image whole into a checksum
# compared with the ext4 image's; a difference fails the run.
#
# Usage (Debian 12, as root: it mounts FUSE and drops caches):
#     bench/fill_random.sh
# Settings, all optional, as environment variables:
#     RTT=50             round-trip time added between mivexfuse and the server, in ms
#     REPS=3             runs of each row (the median is reported); rows take turns
#     RUNTIME=10 RAMP=2  seconds each fio run is timed, after RAMP seconds untimed
#     TREE_MB=300        the tree of bench/compare.sh whose images are read
#     MIVEXFUSE=path     the mivexfuse measured (default: BUILD_DIR/mivexfuse)
#     BENCH_DIR=/tmp/mkmivex-bench   compare.sh's images are in BENCH_DIR/compare
#     BUILD_DIR=path     CMake build tree of the programs (default: build/)
#     RESULTS_DIR=path   where fill_random.txt goes (default: bench/results)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$REPO/bench/common.sh"
RTT=${RTT:-50}
REPS=${REPS:-3}
RUNTIME=${RUNTIME:-10}
RAMP=${RAMP:-2}
TREE_MB=${TREE_MB:-300}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
MIVEXFUSE=${MIVEXFUSE:-$BUILD_DIR/mivexfuse}
PROXY=$BUILD_DIR/bench/delay_proxy
RESULTS_DIR=${RESULTS_DIR:-$REPO/bench/results}
CMP_DIR=$BENCH_DIR/compare
DOCROOT=$CMP_DIR/www
IMAGE=$DOCROOT/image.mivex
EXT4=$CMP_DIR/tree-${TREE_MB}MB.ext4
SERVERS_LOG=$CMP_DIR/fill_random.log
FIO_LOG=$CMP_DIR/fill_random-fio.log
JOBS=(rand1 randn)
declare -A IOPS HOLD_SECS

fio_job() {
  case $1 in
    rand1) echo --numjobs=1 --iodepth=16 ;;
    randn) echo --numjobs=16 --iodepth=1 ;;
  esac
}

hash_stream() { openssl dgst -sha1 -r | cut -d' ' -f1; }

# The share of the image the mount's stats file shows held on disk.
held_share() { /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["disk"]["share"])' "$1"; }

# open_row ROW: mounts ROW at MNT; for held, waits until the whole image is held.
open_row() {
  local start i
  mkdir -p "$MNT"
  case $1 in
    local)
      "$MIVEXFUSE" "$IMAGE" "$MNT" >>"$SERVERS_LOG" 2>&1 || die "mivexfuse failed (see $SERVERS_LOG)"
      ;;
    held)
      rm -rf "$WORK/cache"
      start=$(date +%s.%N)
      "$MIVEXFUSE" --prefetch all --cache-dir "$WORK/cache" "$URL/image.mivex" "$MNT" \
        >>"$SERVERS_LOG" 2>&1 || die "mivexfuse failed (see $SERVERS_LOG)"
      for ((i = 0; i < 6000; i++)); do
        [[ $(held_share "$MNT/stats") == 1.0 ]] && break
        sleep 0.05
      done
      [[ $(held_share "$MNT/stats") == 1.0 ]] || die "the image was not held after 300 s"
      HOLD_SECS[held]+="$(calc "$(date +%s.%N) - $start") "
      ;;
  esac
  MOUNTS+=("$MNT")
}

run_row() {
  local row=$1 job args
  drop_caches
  cat "$IMAGE" >/dev/null
  open_row "$row"
  for job in "${JOBS[@]}"; do
    read -ra args <<<"$(fio_job "$job")"
    fio_measure "$row, $RTT ms, $job" --name="$job" --filename="$MNT/image" --ioengine=libaio \
      --direct=1 --rw=randread --bs=4k --norandommap --randrepeat=0 "${args[@]}" --time_based \
      --runtime="$RUNTIME" --ramp_time="$RAMP" || die "fio failed on $row (see $FIO_LOG)"
    IOPS[$row|$job]+="$FIO_IOPS "
  done
  if [[ $row == held && $(hash_stream <"$MNT/image") != "$(hash_stream <"$EXT4")" ]]; then
    die "the held mount read other bytes than the ext4 image's"
  fi
  unmount_all
}

med() { tr ' ' '\n' <<<"$1" | grep . | median; }

main() {
  [[ -s $IMAGE && -s $EXT4 ]] || die "run bench/compare.sh first: it makes $IMAGE and $EXT4"
  [[ -x $MIVEXFUSE && -x $PROXY ]] || die "build the programs first: scripts/build.sh"
  ((CAN_DROP)) || die "cannot write /proc/sys/vm/drop_caches (run as root)"
  mkdir -p "$RESULTS_DIR"
  WORK=$(mktemp -d "$CMP_DIR/fill.XXXXXX")
  MNT=$WORK/fuse
  trap 'stop_all; rm -rf --one-file-system "$WORK"' EXIT
  : >"$SERVERS_LOG"
  : >"$FIO_LOG"
  exec > >(tee "$RESULTS_DIR/fill_random.txt") 2>&1
  note "mkmivex fill_random benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  machine_lines
  note "mivexfuse: $MIVEXFUSE ($(describe_build "$MIVEXFUSE")); $(fio --version)"
  note "Image: $IMAGE ($(stat -c %s "$IMAGE") bytes, of the $(stat -c %s "$EXT4")-byte ext4 image $EXT4)"
  note "Settings: RTT=$RTT REPS=$REPS RUNTIME=$RUNTIME RAMP=$RAMP"
  start_lighttpd "$DOCROOT" "$WORK" image.mivex
  start_proxy "$PROXY" "$WORK" "$RTT"
  URL=http://127.0.0.1:$PROXY_PORT
  local rep row job
  for ((rep = 1; rep <= REPS; rep++)); do
    for row in held local; do run_row "$row"; done
  done
  note ""
  note "Random 4 KiB reads a second of MNT/image (fio libaio direct=1, medians of $REPS; rand1: 1 job x 16"
  note "in flight, randN: 16 jobs x 1); held: at $RTT ms, once --prefetch all held the whole image"
  note "(median seconds from the mount until then: $(fmt %.2f "$(med "${HOLD_SECS[held]}")"), $(fmt %.0f \
    "$(calc "$(stat -c %s "$IMAGE") / 1048576 / $(med "${HOLD_SECS[held]}")")") MiB/s of the link); local:"
  note "the image as a local file."
  printf '  %-8s %10s %10s\n' row rand1 randN
  for row in held local; do
    printf '  %-8s %10s %10s\n' "$row" "$(med "${IOPS[$row|rand1]}")" "$(med "${IOPS[$row|randn]}")"
  done
  for job in "${JOBS[@]}"; do
    target "$job: local reads/s / held reads/s" \
      "$(fmt %.2f "$(calc "$(med "${IOPS[local|$job]}") / $(med "${IOPS[held|$job]}")")")" "<=" 2
  done
  note "Load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
}

main "$@"
