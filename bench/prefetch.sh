#!/usr/bin/env bash
# bench/prefetch.sh: a cold walk of a tree over a long link, with and without a recorded
# trace. An ext4 filesystem of TREE is made into an image served by lighttpd on 127.0.0.1
# behind bench/delay_proxy at RTT ms, and mounted by mivexfuse over HTTP; each row is a
# fresh mount with the page cache dropped, read by `tar cf - -C MNT . | wc -c` through the
# kernel's loop mount:
#   local file        the ext4 file itself, loop-mounted: the floor
#   cold              mivexfuse URL --prefetch none, recording the trace (--record)
#   prefetch          mivexfuse URL --prefetch the trace just recorded
#   warm              the same mount again, the page cache dropped: the floor of the mount
# and two rates over the same link, in MB of compressed bytes a second that the proxy
# carried (its /proc/PID/io):
#   sequential        dd bs=1M of the whole image through mivexfuse URL
#   prefetch all      a trace of every block in order, fetched into a cache that holds the
#                     image, timed from the mount to the server's last byte
# Every tar's output is compared with that of the local file; a difference fails the run.
#
# Usage (Debian 12, as root: it mounts FUSE and loop file systems):
#     bench/prefetch.sh
# Settings, all optional, as environment variables:
#     TREE=/usr/include   the tree walked
#     RTT=50              round-trip time added between mivexfuse and the server, in ms
#     CACHE=1G            mivexfuse -c for every mount
#     BENCH_DIR=/tmp/mkmivex-bench   files go to BENCH_DIR/prefetch
#     BUILD_DIR=path      CMake build tree of the programs (default: build/)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$REPO/bench/common.sh"
TREE=${TREE:-/usr/include}
RTT=${RTT:-50}
CACHE=${CACHE:-1G}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
WORK=$BENCH_DIR/prefetch
DOCROOT=$WORK/www
IMAGE=$DOCROOT/image.mivex
MNT=$WORK/fuse
LOOP=$WORK/loop
MIVEXFUSE=$BUILD_DIR/mivexfuse
MKMIVEX=$BUILD_DIR/mkmivex
PROXY=$BUILD_DIR/bench/delay_proxy
SERVERS_LOG=$WORK/servers.log

cleanup() {
  umount "$LOOP" 2>/dev/null || true
  stop_all
}
trap cleanup EXIT

now() { date +%s.%N; }
# What the proxy has read from both sides: the answers' bytes and the small requests.
link_bytes() { sed -n 's/^rchar: //p' "/proc/$PROXY_PID/io"; }

make_image() {
  mkdir -p "$DOCROOT" "$MNT" "$LOOP"
  : >"$SERVERS_LOG"
  local mb
  mb=$(($(du -sm "$TREE" | cut -f1) * 3 / 2 + 64))
  rm -f "$WORK/fs.ext4"
  truncate -s "${mb}M" "$WORK/fs.ext4"
  mkfs.ext4 -q -F -d "$TREE" "$WORK/fs.ext4"
  "$MKMIVEX" "$WORK/fs.ext4" "$IMAGE" >/dev/null 2>&1
}

serve() {
  start_lighttpd "$DOCROOT" "$WORK" image.mivex
  start_proxy "$PROXY" "$WORK" "$RTT"
  URL=http://127.0.0.1:$PROXY_PORT/image.mivex
}

# timed_tar NAME: the tar of the loop mount of $MNT/image (or of $1 itself), timed.
timed_tar() {
  local file=$1 name=$2 start end
  mount -o ro,loop "$file" "$LOOP"
  start=$(now)
  tar cf - -C "$LOOP" . | md5sum | cut -d' ' -f1 >"$WORK/$name.md5"
  end=$(now)
  umount "$LOOP"
  SECONDS_TAKEN=$(calc "$end - $start")
  [[ $name == local ]] || cmp -s "$WORK/local.md5" "$WORK/$name.md5" ||
    die "$name: the tar differs from the local file's"
}

# In the foreground, so that unmount_url can wait for it to end.
mount_url() {
  drop_caches
  mkdir -p "$MNT"
  "$MIVEXFUSE" -f -c "$CACHE" "$@" "$URL" "$MNT" >>"$SERVERS_LOG" 2>&1 &
  FUSE_PID=$!
  PIDS+=("$FUSE_PID")
  MOUNTS+=("$MNT")
  wait_ready "$MNT/image" "$FUSE_PID" mivexfuse || die "$FAILURE"
}

unmount_url() {
  unmount_all
  # The trace is written as the program ends.
  wait "$FUSE_PID" || true
}

# A trace of every block of the image, in order, with the recorded trace's head.
whole_trace() {
  local count
  count=$(sed -n 's/^blocks [0-9]* //p' "$WORK/tar.trace")
  {
    sed -n '/^end /q; p' "$WORK/tar.trace" | sed -n '1,/^blocks /p'
    seq 0 $((count - 1)) | sed 's/$/ 0/'
    echo "end $count"
  } >"$WORK/all.trace"
}

# Waits until nothing has crossed the link for 2 s; sets LAST_CHANGE.
wait_for_quiet() {
  local size last=-1 quiet=0
  while ((quiet < 40)); do
    size=$(link_bytes)
    if [[ $size != "$last" ]]; then
      last=$size
      LAST_CHANGE=$(now)
      quiet=0
    else
      quiet=$((quiet + 1))
    fi
    sleep 0.05
  done
}

main() {
  [[ $(id -u) == 0 ]] || die "run as root: it mounts file systems"
  CAN_DROP=1
  make_image
  serve
  note "Tree: $TREE ($(du -sh "$TREE" | cut -f1)); image $(stat -c %s "$IMAGE") bytes; RTT $RTT ms; -c $CACHE; $(nproc) processors"
  drop_caches
  timed_tar "$WORK/fs.ext4" local
  local t_local=$SECONDS_TAKEN

  mount_url --prefetch none --record "$WORK/tar.trace"
  timed_tar "$MNT/image" cold
  local t_cold=$SECONDS_TAKEN
  unmount_url
  note "trace: $(($(wc -l <"$WORK/tar.trace") - 4)) blocks"

  mount_url --prefetch "$WORK/tar.trace"
  timed_tar "$MNT/image" prefetch
  local t_prefetch=$SECONDS_TAKEN
  # The same mount again with the page cache dropped: every block is in mivexfuse's cache.
  drop_caches
  timed_tar "$MNT/image" warm
  local t_warm=$SECONDS_TAKEN
  unmount_url

  local before start end sent
  mount_url --prefetch none
  before=$(link_bytes)
  start=$(now)
  dd if="$MNT/image" of=/dev/null bs=1M status=none
  end=$(now)
  sent=$(($(link_bytes) - before))
  local seq_rate
  seq_rate=$(calc "$sent / 1e6 / ($end - $start)")
  unmount_url

  whole_trace
  before=$(link_bytes)
  start=$(now)
  mount_url --prefetch "$WORK/all.trace"
  wait_for_quiet
  sent=$(($(link_bytes) - before))
  local all_rate
  all_rate=$(calc "$sent / 1e6 / ($LAST_CHANGE - $start)")
  unmount_url

  note "tar cf - | wc -c of the tree, seconds:"
  note "  local file (loop mount of the ext4 file)  $(fmt %.2f "$t_local")"
  note "  mivexfuse URL, cold                        $(fmt %.2f "$t_cold")"
  note "  mivexfuse URL, cold, --prefetch TRACE      $(fmt %.2f "$t_prefetch")  ($(fmt %.1f "$(calc "$t_prefetch / $t_local")")x the local file, $(fmt %.1f "$(calc "$t_cold / $t_prefetch")")x faster than cold)"
  note "  mivexfuse URL, warm (all in its cache)     $(fmt %.2f "$t_warm")"
  note "Rates over the link, MB/s of compressed bytes sent:"
  note "  mivexfuse URL, dd bs=1M                    $(fmt %.1f "$seq_rate")"
  note "  --prefetch of every block                  $(fmt %.1f "$all_rate")  ($(fmt %.0f "$(calc "100 * $all_rate / $seq_rate")")% of sequential)"
}

main "$@"
