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
start_lighttpd "$WWW" "$BENCH_DIR" v2.mivex "server.modules += (\"mod_accesslog\")
accesslog.filename = \"$ACCESS_LOG\"
accesslog.format = \"%s %O %{Range}i\""
start_proxy "$PROXY" "$BENCH_DIR" "$RTT"
URL=http://127.0.0.1:$PROXY_PORT/v2.mivex
MNT=$BENCH_DIR/mnt
mkdir -p "$MNT"
MOUNTS+=("$MNT")

# Bytes of the ranges the server sent since line $1 of its log (lighttpd writes it about
# once a second: waited for until it stops growing).
served_bytes() {
  local from=$1 size=-1
  while [[ $size != "$(stat -c %s "$ACCESS_LOG")" ]]; do
    size=$(stat -c %s "$ACCESS_LOG")
    sleep 2
  done
  tail -n +"$((from + 1))" "$ACCESS_LOG" | sed -n 's/.*bytes=\([0-9]*\)-\([0-9]*\).*/\1 \2/p' |
    awk '{ t += $2 - $1 + 1 } END { printf "%d", t }'
}
log_lines() { [[ -f $ACCESS_LOG ]] && wc -l <"$ACCESS_LOG" || echo 0; }
json_key() { /usr/bin/python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(eval('d' + sys.argv[2]))" "$1" "$2"; }

# run_once SEED NAME: mounts v2 with SEED, reads it whole against v2's filesystem, and
# appends "NAME start_s read_s stats_bytes served_bytes from_seed from_source" to $ROWS.
run_once() {
  local seed=$1 name=$2 lines began mounted ended
  drop_caches
  lines=$(log_lines)
  began=$(date +%s.%N)
  "$MIVEXFUSE" -f --manifest "$BENCH_DIR/v2.manifest" --seed "$seed" "$URL" "$MNT" \
    2>>"$SERVERS_LOG" &
  PIDS+=($!)
  until mountpoint -q "$MNT"; do
    kill -0 "${PIDS[-1]}" 2>/dev/null || die "mivexfuse failed (see $SERVERS_LOG)"
    sleep 0.05
  done
  mounted=$(date +%s.%N)
  cmp "$MNT/image" "$V2_EXT4" || die "WRONG BYTES read with seed $seed"
  ended=$(date +%s.%N)
  cp "$MNT/stats" "$BENCH_DIR/stats-$name.json"
  fusermount3 -u "$MNT"
  wait "${PIDS[-1]}" || true
  printf '%s %s %s %s %s %s %s\n' "$name" "$(calc "$mounted - $began")" "$(calc "$ended - $mounted")" \
    "$(json_key "$BENCH_DIR/stats-$name.json" '["bytes_fetched"]')" "$(served_bytes "$lines")" \
    "$(json_key "$BENCH_DIR/stats-$name.json" '["blocks_from"]["seed"]')" \
    "$(json_key "$BENCH_DIR/stats-$name.json" '["blocks_from"]["source"]')" >>"$ROWS"
}

ROWS=$BENCH_DIR/rows.txt
: >"$ROWS"
for ((round = 1; round <= ROUNDS; round++)); do
  run_once "$BARE" computed
  run_once "$V1" manifest
done

# --- the report ---------------------------------------------------------------------------------

median_of() { awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$ROWS" | median; }
{
  note "bench/seed.sh: v2 mounted with v1 as seed, $RTT ms round trip; $(date -u '+%Y-%m-%d %H:%M UTC')"
  machine_lines
  note "Build: $(describe_build "$MIVEXFUSE")"
  note "Tree: $(du -sm "$TREE" | cut -f1) MB from /usr/share; ext4 image $(stat -c %s "$V1_EXT4") bytes, $BLOCKS blocks of 64 KiB"
  note "Images (mkmivex -C 12, default level): v1 $V1_BYTES bytes, v2 $V2_BYTES bytes"
  note "Changed in v2: $CHANGED blocks ($(fmt %.2f "$(calc "100 * $CHANGED / $BLOCKS")")% of all), their streams $CHANGED_BYTES bytes in v2"
  note ""
  note "Each round: a fresh mount of v2 (--manifest v2.manifest --seed v1), cmp of the whole image"
  note "with v2's ext4 file, page cache dropped before; $ROUNDS rounds of each way, interleaved."
  note ""
  printf '%-9s %9s %9s %12s %12s %9s %9s\n' seed start_s read_s stats_bytes served_bytes from_seed from_src
  cat "$ROWS" | while read -r n a b c d e f; do
    printf '%-9s %9.2f %9.2f %12d %12d %9d %9d\n' "$n" "$a" "$b" "$c" "$d" "$e" "$f"
  done
  note ""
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
