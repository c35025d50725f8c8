#!/usr/bin/env bash
# bench/seed.sh: a new version of an image fetched with the old one as seed. The data is
# an ext4 image of a real tree (part of /usr/share, as bench/mount.sh copies it), and a
# new version of it in which 5% of its 64 KiB blocks that hold data are rewritten in place
# (a 4 KiB page of each replaced by another page of the image, as files rewritten in place
# give), both compressed by mkmivex with the same settings and both given manifests. v2 is
# served by lighttpd behind bench/delay_proxy; mivexfuse mounts it with v1 as seed, and the
# whole image is read and compared with v2's filesystem. Reported: the bytes fetched, from
# the mount's stats file and from the server's log, as a share of the image and as a ratio
# to the compressed size of the changed blocks, with the seed's digests computed at mount
# and read from its own manifest (the time the mount took to start shows the difference).
#
# Usage (Debian 12, as root):
#     bench/seed.sh
# Settings, all optional, as environment variables:
#     TREE_MB=800        size of the tree copied from /usr/share, in MB (10^6 bytes)
#     CHANGED_PERCENT=5  share of the image's 64 KiB blocks rewritten in v2
#     RTT=50             round trip added by the delay proxy, in ms
#     ROUNDS=3           rounds of each way, interleaved; medians of the times
#     BENCH_DIR=/tmp/mkmivex-seed-bench   the tree, images and logs, kept between runs
#     BUILD_DIR=path     CMake build tree of the programs (default: build/)
#     RESULTS_DIR=path   where seed.txt goes (default: bench/results)
#     STRICT=1           exit with status 1 when a target is missed
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_DIR=${BENCH_DIR:-/tmp/mkmivex-seed-bench}
source "$REPO/bench/common.sh"
TREE_MB=${TREE_MB:-800}
CHANGED_PERCENT=${CHANGED_PERCENT:-5}
RTT=${RTT:-50}
ROUNDS=${ROUNDS:-3}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
RESULTS_DIR=${RESULTS_DIR:-$REPO/bench/results}
MKMIVEX=$BUILD_DIR/mkmivex
UNMIVEX=$BUILD_DIR/unmivex
MIVEXFUSE=$BUILD_DIR/mivexfuse
PROXY=$BUILD_DIR/bench/delay_proxy
# In a mount namespace of its own: one that another process makes meanwhile would
# otherwise hold a copy of the mount, which then outlives its unmounting here.
if [[ -z ${SEED_BENCH_UNSHARED:-} ]]; then
  SEED_BENCH_UNSHARED=1 exec unshare --mount --propagation private "$0" "$@"
fi
for p in "$MKMIVEX" "$UNMIVEX" "$MIVEXFUSE" "$PROXY"; do
  [[ -x $p ]] || die "build first: $p"
done
mkdir -p "$BENCH_DIR" "$RESULTS_DIR"
RESULT=$RESULTS_DIR/seed.txt
SERVERS_LOG=$BENCH_DIR/servers.log
: >"$SERVERS_LOG"
trap 'stop_all' EXIT

# --- the data, made once --------------------------------------------------------------------

TREE=$BENCH_DIR/tree
V1_EXT4=$BENCH_DIR/v1.ext4
V2_EXT4=$BENCH_DIR/v2.ext4
SEEDS=$BENCH_DIR/seeds
WWW=$BENCH_DIR/www
V1=$SEEDS/v1.mivex
V2=$WWW/v2.mivex
CHANGED_LIST=$BENCH_DIR/changed-blocks.txt
mkdir -p "$SEEDS" "$WWW"
if [[ ! -d $TREE ]]; then
  note "Copying a tree of about $TREE_MB MB from /usr/share (once) ..."
  pick_paths $((TREE_MB * 1000000)) /usr/share
  mkdir -p "$TREE.part"
  for p in "${PICKED[@]}"; do cp -a --parents "$p" "$TREE.part/" 2>/dev/null || true; done
  mv "$TREE.part" "$TREE"
fi
if [[ ! -s $V1_EXT4 ]]; then
  mb=$(du -sm "$TREE" | cut -f1)
  mkfs.ext4 -q -F -d "$TREE" "$V1_EXT4.part" "$((mb * 13 / 10 + 64))M"
  mv "$V1_EXT4.part" "$V1_EXT4"
fi
if [[ ! -s $V2_EXT4 ]]; then
  # Of the blocks that hold data, CHANGED_PERCENT of all blocks: in each, one 4 KiB page
  # takes the bytes of a page elsewhere in the image.
  /usr/bin/python3 - "$V1_EXT4" "$V2_EXT4.part" "$CHANGED_PERCENT" "$CHANGED_LIST" <<'PY'
import random, shutil, sys
src, dst, percent, listing = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
BLOCK, PAGE = 65536, 4096
shutil.copyfile(src, dst)
random.seed(26)
with open(src, 'rb') as f:
    data = f.read()
count = len(data) // BLOCK
zero = bytes(BLOCK)
holding = [k for k in range(count) if data[k * BLOCK:(k + 1) * BLOCK] != zero]
chosen = sorted(random.sample(holding, min(len(holding), round(count * percent / 100))))
with open(dst, 'r+b') as f:
    for k in chosen:
        page = random.randrange(BLOCK // PAGE)
        other = random.randrange(len(data) // PAGE)
        f.seek(k * BLOCK + page * PAGE)
        f.write(data[other * PAGE:(other + 1) * PAGE])
with open(listing, 'w') as f:
    f.write(''.join(f'{k}\n' for k in chosen))
PY
  mv "$V2_EXT4.part" "$V2_EXT4"
  rm -f "$V1" "$V2"
fi
[[ -s $V1 ]] || { "$MKMIVEX" -C 12 "$V1_EXT4" "$V1.part" >/dev/null && mv "$V1.part" "$V1"; }
[[ -s $V2 ]] || { "$MKMIVEX" -C 12 "$V2_EXT4" "$V2.part" >/dev/null && mv "$V2.part" "$V2"; }
[[ -s $V1.manifest ]] || "$UNMIVEX" --make-manifest "$V1.manifest" "$V1"
[[ -s $BENCH_DIR/v2.manifest ]] || "$UNMIVEX" --make-manifest "$BENCH_DIR/v2.manifest" "$V2"
# The same seed without its manifest beside it: its digests are computed at mount.
BARE=$BENCH_DIR/bare/v1.mivex
mkdir -p "$(dirname "$BARE")"
[[ -s $BARE ]] || cp "$V1" "$BARE"

# Sizes: the images, and the streams of the changed blocks as v2 holds them.
read -r BLOCKS CHANGED CHANGED_BYTES < <(/usr/bin/python3 - "$V2" "$CHANGED_LIST" <<'PY'
import struct, sys
with open(sys.argv[1], 'rb') as f:
    head = f.read(136)
    count = struct.unpack('>I', head[132:136])[0]
    entries = struct.unpack(f'>{count + 1}I', f.read(4 * (count + 1)))
changed = [int(line) for line in open(sys.argv[2])]
print(count, len(changed), sum(entries[k + 1] - entries[k] for k in changed))
PY
)
V1_BYTES=$(stat -c %s "$V1")
V2_BYTES=$(stat -c %s "$V2")

# --- the server and the mounts ----------------------------------------------------------------

ACCESS_LOG=$BENCH_DIR/access.log
rm -f "$ACCESS_LOG"
start_lighttpd "$WWW" "$BENCH_DIR" v2.mivex "server.modules += (\"mod_accesslog\")
accesslog.filename = \"$ACCESS_LOG\"
accesslog.format = \"%r %s %O %{Range}i\""
start_proxy "$PROXY" "$BENCH_DIR" "$RTT"
URL=http://127.0.0.1:$PROXY_PORT/v2.mivex
MNT=$BENCH_DIR/mnt
mkdir -p "$MNT"
MOUNTS+=("$MNT")

# Where the server's log stands: a request for a file of no other use, and its line waited
# for (lighttpd writes its log about once a second). Prints the number of that line.
log_mark() {
  local mark
  mark=mark-$(date +%s%N)
  curl -s -o /dev/null "http://127.0.0.1:$HTTP_PORT/$mark" || true
  for _ in $(seq 300); do
    grep -q "GET /$mark " "$ACCESS_LOG" 2>/dev/null && break
    sleep 0.1
  done
  grep -n "GET /$mark " "$ACCESS_LOG" | cut -d: -f1
}
# Bytes of the ranges of v2 the server sent between log lines $1 and $2.
served_bytes() {
  sed -n "$1,$2p" "$ACCESS_LOG" | grep ' /v2.mivex ' |
    sed -n 's/.*bytes=\([0-9]*\)-\([0-9]*\).*/\1 \2/p' | awk '{ t += $2 - $1 + 1 } END { printf "%d", t }'
}
# The machine is shared: rather than dropping every page cache, only this run's files are
# dropped from it (GNU dd's nocache), so that a seed is read from its disk each round.
forget_pages() {
  local f
  for f; do dd if="$f" iflag=nocache count=0 status=none; done
}
json_key() { /usr/bin/python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(eval('d' + sys.argv[2]))" "$1" "$2"; }

# run_once NAME [SEED]: mounts v2 (with SEED, if given), reads it whole against v2's
# filesystem, and appends "NAME start_s read_s stats_bytes served_bytes from_seed
# from_source" to $ROWS.
run_once() {
  local name=$1 seeding=() first last began mounted ended
  [[ -n ${2:-} ]] && seeding=(--seed "$2")
  forget_pages "$V1" "$BARE" "$V2" "$V2_EXT4"
  first=$(log_mark)
  began=$(date +%s.%N)
  "$MIVEXFUSE" -f --manifest "$BENCH_DIR/v2.manifest" "${seeding[@]}" "$URL" "$MNT" \
    2>>"$SERVERS_LOG" &
  PIDS+=($!)
  until mountpoint -q "$MNT"; do
    kill -0 "${PIDS[-1]}" 2>/dev/null || die "mivexfuse failed (see $SERVERS_LOG)"
    sleep 0.05
  done
  mounted=$(date +%s.%N)
  cmp "$MNT/image" "$V2_EXT4" || die "WRONG BYTES read in the $name round"
  ended=$(date +%s.%N)
  cp "$MNT/stats" "$BENCH_DIR/stats-$name.json"
  fusermount3 -u "$MNT"
  wait "${PIDS[-1]}" || true
  last=$(log_mark)
  printf '%s %s %s %s %s %s %s\n' "$name" "$(calc "$mounted - $began")" "$(calc "$ended - $mounted")" \
    "$(json_key "$BENCH_DIR/stats-$name.json" '["bytes_fetched"]')" "$(served_bytes "$first" "$last")" \
    "$(json_key "$BENCH_DIR/stats-$name.json" '["blocks_from"]["seed"]')" \
    "$(json_key "$BENCH_DIR/stats-$name.json" '["blocks_from"]["source"]')" >>"$ROWS"
}

ROWS=$BENCH_DIR/rows.txt
: >"$ROWS"
for ((round = 1; round <= ROUNDS; round++)); do
  run_once none
  run_once computed "$BARE"
  run_once manifest "$V1"
done

# --- the report ---------------------------------------------------------------------------------

median_of() { awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$ROWS" | median; }
{
  note "bench/seed.sh: v2 mounted with v1 as seed, $RTT ms round trip; $(date -u '+%Y-%m-%d %H:%M UTC')"
  machine_lines
  note "Build: $(describe_build "$MIVEXFUSE")"
  note "Tree: $(du -sm "$TREE" | cut -f1) MB from /usr/share; ext4 image $(stat -c %s "$V1_EXT4") bytes, $BLOCKS blocks of 64 KiB"
  note "Images (mkmivex -C 12, libdeflate's level 12, as bench/mount.sh makes them): v1 $V1_BYTES bytes, v2 $V2_BYTES bytes"
  note "Changed in v2: $CHANGED blocks ($(fmt %.2f "$(calc "100 * $CHANGED / $BLOCKS")")% of all), their streams $CHANGED_BYTES bytes in v2"
  note ""
  note "Each round: a fresh mount of v2 (--manifest v2.manifest), cmp of the whole image with v2's"
  note "ext4 file, the pages of the images and of that file dropped from the page cache before:"
  note "none: no seed; computed: --seed v1 without its manifest (digested at mount); manifest:"
  note "--seed v1 with v1.mivex.manifest beside it. $ROUNDS rounds of each way, interleaved."
  note ""
  printf '%-9s %9s %9s %12s %12s %9s %9s\n' seed start_s read_s stats_bytes served_bytes from_seed from_src
  cat "$ROWS" | while read -r n a b c d e f; do
    printf '%-9s %9.2f %9.2f %12d %12d %9d %9d\n' "$n" "$a" "$b" "$c" "$d" "$e" "$f"
  done
  note ""
  note "none: mount started in $(fmt %.2f "$(median_of none 2)") s, whole read $(fmt %.2f "$(median_of none 3)") s (medians);" \
    "fetched $(median_of none 4) bytes (stats file)"
  for way in computed manifest; do
    stats=$(median_of "$way" 4)
    served=$(median_of "$way" 5)
    note "$way: mount started in $(fmt %.2f "$(median_of "$way" 2)") s, whole read $(fmt %.2f "$(median_of "$way" 3)") s (medians);" \
      "fetched $stats bytes (stats file), $served bytes of ranges served (log)"
    target "$way: fetched / image bytes" "$(fmt %.4f "$(calc "$served / $V2_BYTES")")" '<=' 0.10
    target "$way: fetched / compressed changed blocks" "$(fmt %.3f "$(calc "$served / $CHANGED_BYTES")")" '<=' 1.3
  done
} | tee "$RESULT"
[[ ${STRICT:-0} == 1 ]] && exit "$TARGETS_FAILED"
exit 0
