#!/usr/bin/env bash
# bench/cache_dir.sh: mivexfuse --cache-dir at a distant server's round trip. An ext4 image
# (mkfs.ext4 -d) of about TREE_MB MB of /usr/share, made into an image by mkmivex -b 65536,
# is served by lighttpd on 127.0.0.1, which logs the range of every request, behind
# bench/delay_proxy at RTT ms, and mounted by mivexfuse -c CACHE:
#   cold          the first mount with an empty cache directory reads the whole image (cmp
#                 with the ext4 file), which fills the directory
#   warm          a second mount on that directory reads it all again: its stats file and
#                 the server's log tell how many blocks it fetched
#   tar           a cold `tar cf - -C LOOP . | wc -c` (tar to /dev/null would skip the
#                 data) of the ext4 tree, loop-mounted read-only from: the ext4 file itself
#                 (plain), MNT/image of mivexfuse on the local image file (local, the floor
#                 of the mount), and MNT/image of the URL with the warm directory (warm);
#                 each on a fresh mount with the page cache dropped first
#   random        fio's random 4 KiB reads of MNT/image (libaio, direct, 16 in flight), of
#                 the local file and of the URL with the warm directory, as the page cache
#                 stands and dropped; and once with a cold directory
# The rounds are interleaved and the medians reported, with the targets as PASS/FAIL.
# These are not rows of bench/remote.sh: that script times paths that each start with
# nothing, on one ISO sample; these carry a directory from one mount to the next, and
# read an ext4 tree through the loop mount.
#
# Usage (Debian 12, as root: it mounts FUSE and loop file systems, and drops the page cache):
#     bench/cache_dir.sh
# Settings, all optional, as environment variables:
#     RTT=50             round trip added between mivexfuse and the server, in ms
#     TREE_MB=630        MB of /usr/share copied into the tree (once), about 850 MB of ext4
#     ROUNDS=3           interleaved rounds of the tars and the random reads
#     RUNTIME=10         seconds each fio run is timed (after 2 s untimed)
#     CACHE=16M          mivexfuse -c of every mount
#     BENCH_DIR=/tmp/mkmivex-bench   the tree, the images and the logs of the servers,
#                        mounts and fio go to BENCH_DIR/cache_dir
#     BUILD_DIR=path     CMake build tree of mkmivex, mivexfuse and bench/delay_proxy
#     RESULTS_DIR=path   where cache_dir.txt goes (default: bench/results)
#     STRICT=1           exit with status 1 when a target is missed
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$REPO/bench/common.sh"
RTT=${RTT:-50}
TREE_MB=${TREE_MB:-630}
ROUNDS=${ROUNDS:-3}
RUNTIME=${RUNTIME:-10}
CACHE=${CACHE:-16M}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
RESULTS_DIR=${RESULTS_DIR:-$REPO/bench/results}
STRICT=${STRICT:-0}
MKMIVEX=$BUILD_DIR/mkmivex
MIVEXFUSE=$BUILD_DIR/mivexfuse
PROXY=$BUILD_DIR/bench/delay_proxy
DATA=$BENCH_DIR/cache_dir
TREE=$DATA/tree-${TREE_MB}MB
EXT4=$DATA/tree-${TREE_MB}MB.ext4
DOCROOT=$DATA/www
IMAGE=$DOCROOT/image.mivex

[[ $(id -u) == 0 ]] || die "run as root"
# In a mount namespace of its own: the private namespaces that other programs make
# meanwhile would otherwise hold copies of its mounts, and keep them busy.
if [[ -z ${CACHE_BENCH_UNSHARED:-} ]]; then
  CACHE_BENCH_UNSHARED=1 exec unshare --mount --propagation private "$0" "$@"
fi
[[ -x $MKMIVEX && -x $MIVEXFUSE && -x $PROXY ]] || die "build first: $MKMIVEX, $MIVEXFUSE, $PROXY"
((CAN_DROP)) || die "cannot write /proc/sys/vm/drop_caches: the cold tars need it"
mkdir -p "$DOCROOT" "$RESULTS_DIR"
WORK=$(mktemp -d "$DATA/run.XXXXXX")
SERVERS_LOG=$DATA/servers.log
FIO_LOG=$DATA/fio.log
: >"$SERVERS_LOG"
: >"$FIO_LOG"
FUSE=$WORK/fuse
LOOP=$WORK/loop
CACHE_DIR=$WORK/cache
mkdir -p "$FUSE" "$LOOP"

on_exit() {
  mountpoint -q "$LOOP" && umount "$LOOP"
  mountpoint -q "$FUSE" && fusermount3 -u "$FUSE"
  stop_all
  # Never into a mount point that could not be unmounted.
  rm -rf --one-file-system "$WORK"
}
trap on_exit EXIT
trap 'exit 130' INT TERM
exec > >(tee "$RESULTS_DIR/cache_dir.txt") 2>&1

# --- the tree, its ext4 image and the compressed image, made once -------------------------

make_images() {
  copy_tree "$TREE" "$DATA/tree-paths.txt" $((TREE_MB * 1000000)) /usr/share
  ((COPIED == 0)) || rm -f "$EXT4" "$IMAGE"
  make_ext4_image "$TREE" "$EXT4" cache_dir "$DATA/make.log"
  if [[ ! -s $IMAGE || $IMAGE -ot $EXT4 ]]; then
    "$MKMIVEX" -b 65536 "$EXT4" "$IMAGE.part" >>"$DATA/make.log" 2>&1 || die "mkmivex failed, see $DATA/make.log"
    mv "$IMAGE.part" "$IMAGE"
  fi
  # Entry 0 of the index: where the first block starts, past the header and the index.
  FIRST_BLOCK=$((16#$(od -An -tx1 -j136 -N4 "$IMAGE" | tr -d ' \n')))
  note "Tree: $(find "$TREE" -type f | wc -l) files, $(du -sb "$TREE" | cut -f1) bytes, from /usr/share" \
    "(the paths in $DATA/tree-paths.txt)"
  note "ext4 image (mkfs.ext4 -d): $(stat -c %s "$EXT4") bytes; mkmivex -b 65536 of it: $(stat -c %s "$IMAGE") bytes," \
    "$((($(stat -c %s "$EXT4") + 65535) / 65536)) blocks, the first at byte $FIRST_BLOCK"
}

# --- the server and its log -----------------------------------------------------------------

serve() {
  start_lighttpd "$DOCROOT" "$WORK" image.mivex "server.modules += (\"mod_accesslog\")
accesslog.filename = \"$WORK/access.log\"
accesslog.format = \"%r %s %{Range}i\""
  start_proxy "$PROXY" "$WORK" "$RTT"
  URL=http://127.0.0.1:$PROXY_PORT/image.mivex
}

# log_mark: sets LOGGED to the access log's length before a request of its own, made now and
# waited for (lighttpd writes its log about once a second): what comes before it is logged.
MARKS=0
log_mark() {
  local name=mark-$((MARKS += 1)) i
  curl -s -o /dev/null "http://127.0.0.1:$HTTP_PORT/$name" || true
  for ((i = 0; i < 300; i++)); do
    grep -q "^GET /$name " "$WORK/access.log" 2>/dev/null && break
    sleep 0.1
  done
  LOGGED=$(grep -b -m1 "^GET /$name " "$WORK/access.log" | cut -d: -f1)
  [[ -n $LOGGED ]] || die "lighttpd did not log the request for /$name within 30 s"
}

# requests_between FROM TO: "R B" for the image's requests logged between two marks: R all
# of them, B those for blocks (a range that reaches past the header and index).
requests_between() {
  tail -c +$(($1 + 1)) "$WORK/access.log" | head -c $(($2 - $1)) |
    awk -v first="$FIRST_BLOCK" '$2 == "/image.mivex" { r++
      if (match($0, /bytes=[0-9]+-[0-9]+/)) { split(substr($0, RSTART + 6, RLENGTH - 6), a, "-"); if (a[2] + 0 >= first) b++ } }
      END { printf "%d %d", r, b }'
}

# stat_of KEY...: a value of the mount's stats file, by its keys (blocks_from source).
stat_of() {
  /usr/bin/python3 -c 'import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2:]:
    v = v[k]
print(v)' "$FUSE/stats" "$@"
}

# --- mounts ---------------------------------------------------------------------------------

# mount_fuse ROW: mivexfuse on FUSE for ROW: local (the image file), warm (the URL with the
# cache directory as it is) or cold (the URL with the cache directory emptied first).
mount_fuse() {
  local source=$URL opts=(-c "$CACHE")
  case $1 in
    local) source=$IMAGE ;;
    cold) rm -rf "$CACHE_DIR" ;&
    warm) opts+=(--cache-dir "$CACHE_DIR" --cache-dir-size 2G) ;;
  esac
  printf '\n### %s\n' "$1" >>"$SERVERS_LOG"
  # It goes into the background once mounted; without a syslog daemon it warns of that.
  "$MIVEXFUSE" "${opts[@]}" "$source" "$FUSE" >>"$SERVERS_LOG" 2>&1 || die "mivexfuse failed, see $SERVERS_LOG"
}

# The program writes what the store still holds queued as it ends: wait for it.
unmount_fuse() {
  fusermount3 -u "$FUSE"
  for _ in $(seq 300); do pgrep -f -- "$FUSE\$" >/dev/null || return 0; sleep 0.1; done
  die "mivexfuse did not end within 30 s of its unmount"
}

# mount_tree ROW: the ext4 tree of ROW (plain, local or warm) on LOOP, the page cache dropped.
mount_tree() {
  drop_caches
  if [[ $1 == plain ]]; then
    mount -o loop,ro "$EXT4" "$LOOP"
  else
    mount_fuse "$1"
    mount -o loop,ro "$FUSE/image" "$LOOP"
  fi
}

unmount_tree() {
  umount "$LOOP"
  [[ $1 == plain ]] || unmount_fuse
}

# --- runs -----------------------------------------------------------------------------------

seconds_since() { calc "$(date +%s.%N) - $1"; }

# whole_read ROW: mounts ROW, compares MNT/image with the ext4 file and reports the rate,
# the counters and the server's requests of the mount.
whole_read() {
  local from start secs
  drop_caches
  cat "$IMAGE" >/dev/null # lighttpd reads it from the page cache, as a server in front of a disk does
  log_mark
  from=$LOGGED
  mount_fuse "$1"
  start=$(date +%s.%N)
  cmp -s "$FUSE/image" "$EXT4" || die "$1: MNT/image differs from the ext4 file"
  secs=$(seconds_since "$start")
  note "$1 directory, whole image read and compared: $(fmt %.1f "$(calc "$(stat -c %s "$EXT4") / 1048576 / $secs")") MiB/s" \
    "($(fmt %.1f "$secs") s); blocks from the server $(stat_of blocks_from source), from disk $(stat_of blocks_from disk)," \
    "from memory $(stat_of blocks_from memory), zero blocks $(stat_of zero_blocks); bytes fetched $(stat_of bytes_fetched)" \
    "in $(stat_of fetches) fetches; share of the image on disk $(fmt %.3f "$(stat_of disk share)")"
  FETCHED=$(stat_of blocks_from source)
  unmount_fuse
  log_mark
  read -r ALL_REQUESTS BLOCK_REQUESTS <<<"$(requests_between "$from" "$LOGGED")"
  note "  the server's log: $ALL_REQUESTS requests for the image, $BLOCK_REQUESTS of them for blocks"
}

RAW=$WORK/raw
: >"$RAW"

# timed_tar ROW ROUND: one cold tar of ROW's tree, its seconds kept.
timed_tar() {
  local start secs bytes
  mount_tree "$1"
  start=$(date +%s.%N)
  bytes=$(tar cf - -C "$LOOP" . | wc -c)
  secs=$(seconds_since "$start")
  unmount_tree "$1"
  [[ $1 != plain ]] || PLAIN_BYTES=$bytes
  [[ -z ${PLAIN_BYTES:-} || $bytes == "$PLAIN_BYTES" ]] || die "$1: tar wrote $bytes bytes, plain $PLAIN_BYTES"
  echo "tar $1 $secs" >>"$RAW"
  note "  round $2: tar, $1: $(fmt %.2f "$secs") s"
}

# random_reads ROW ROUND [drop]: one fio run on ROW's MNT/image, its reads a second kept, and
# what it fetched from the server.
random_reads() {
  local name=$1${3:+-dropped} SOURCE_OF=server
  [[ $1 != local ]] || SOURCE_OF="file"
  mount_fuse "$1"
  [[ -z ${3:-} ]] || drop_caches
  fio_measure "$name, round $2" --name=rand --filename="$FUSE/image" --ioengine=libaio --direct=1 \
    --rw=randread --bs=4k --iodepth=16 --norandommap --randrepeat=0 --time_based \
    --runtime="$RUNTIME" --ramp_time=2 || die "fio failed on $name, see $FIO_LOG"
  echo "rand $name $FIO_IOPS" >>"$RAW"
  note "  round $2: random 4 KiB x 16, $name: $FIO_IOPS reads/s; blocks from memory" \
    "$(stat_of blocks_from memory), from disk $(stat_of blocks_from disk), from the $SOURCE_OF $(stat_of blocks_from source)"
  [[ $1 == local ]] || echo "fetched $name $(stat_of blocks_from source)" >>"$RAW"
  unmount_fuse
}

med() { awk -v t="$1" -v r="$2" '$1 == t && $2 == r { print $3 }' "$RAW" | median; }
most() { awk -v r="$1" 'BEGIN { m = 0 } $1 == "fetched" && $2 == r && $3 > m { m = $3 } END { print m }' "$RAW"; }

# --- main -----------------------------------------------------------------------------------

note "mkmivex cache-directory benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
make_images
machine_lines
note "mivexfuse: $MIVEXFUSE ($(describe_build "$MIVEXFUSE")); $(fio --version); $(/usr/sbin/lighttpd -v | head -1)"
note "Settings: RTT=$RTT TREE_MB=$TREE_MB ROUNDS=$ROUNDS RUNTIME=$RUNTIME CACHE=$CACHE; every mount -c $CACHE"
serve
note "Web server: lighttpd on 127.0.0.1:$HTTP_PORT, behind bench/delay_proxy at $RTT ms: $URL"
note ""
whole_read cold
whole_read warm
WARM_BLOCK_REQUESTS=$BLOCK_REQUESTS WARM_REQUESTS=$ALL_REQUESTS WARM_FETCHED=$FETCHED
note ""
note "Rounds: each run on a fresh mount; the tars with the page cache dropped first:"
for ((round = 1; round <= ROUNDS; round++)); do
  for row in plain local warm; do timed_tar "$row" "$round"; done
  for row in local warm; do
    random_reads "$row" "$round"
    random_reads "$row" "$round" drop
  done
done
random_reads cold 1

note ""
note "Medians of $ROUNDS rounds ($RTT ms round trip, -c $CACHE):"
printf '  %-48s %10s %10s\n' "" "tar s" "reads/s"
printf '  %-48s %10s %10s\n' "ext4 file over loop (plain)" "$(fmt %.2f "$(med tar plain)")" "-"
printf '  %-48s %10s %10s\n' "mivexfuse local image file (local)" "$(fmt %.2f "$(med tar local)")" "$(med rand local)"
printf '  %-48s %10s %10s\n' "  page cache dropped before fio" "" "$(med rand local-dropped)"
printf '  %-48s %10s %10s\n' "mivexfuse URL, warm cache directory (warm)" "$(fmt %.2f "$(med tar warm)")" "$(med rand warm)"
printf '  %-48s %10s %10s\n' "  page cache dropped before fio" "" "$(med rand warm-dropped)"
printf '  %-48s %10s %10s\n' "mivexfuse URL, cold cache directory (one run)" "-" "$(med rand cold)"
note ""
note "Targets:"
target "warm second mount: block requests in the log" "$WARM_BLOCK_REQUESTS" "==" 0
target "warm second mount: blocks from the server" "$WARM_FETCHED" "==" 0
target "warm fio runs: most blocks from the server" "$(most warm)" "==" 0
target "cold tar: warm directory / local file" "$(fmt %.2f "$(calc "$(med tar warm) / $(med tar local)")")" "<=" 1.2
target "warm directory: random 4 KiB reads/s, 16 in flight" "$(med rand warm)" ">=" 10000
note "(the warm mount's other $((WARM_REQUESTS - WARM_BLOCK_REQUESTS)) requests read the header and index, which pin the image as it is now)"
note "Load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
((STRICT == 0 || TARGETS_FAILED == 0)) || die "some targets were missed (STRICT=1)"
