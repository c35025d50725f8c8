#!/usr/bin/env bash
# bench/mount_start.sh: how long `mivexfuse URL MNT` takes until MNT/image can be stat'ed,
# and the requests it makes to lighttpd on the way, for each kind of mount, at each round
# trip bench/delay_proxy adds; two builds side by side, rounds interleaved, medians kept.
#
#     BINS="main=/work/main/build/mivexfuse new=build/mivexfuse"  label=binary pairs
#     ROUND_TRIPS="0 10 50"   REPS=5   BENCH_DIR=/tmp/mkmivex-bench-start
#     RESULTS_DIR=bench/results  (writes mount_start.txt there)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=${BUILD_DIR:-$HERE/../build}
BENCH_DIR=${BENCH_DIR:-/tmp/mkmivex-bench-start}
RESULTS_DIR=${RESULTS_DIR:-$HERE/results}
ROUND_TRIPS=${ROUND_TRIPS:-"0 10 50"}
REPS=${REPS:-5}
BINS=${BINS:-"new=$BUILD_DIR/mivexfuse"}
KINDS=${KINDS:-"plain manifest trust cache-empty cache-warm all trace"}
# shellcheck source=bench/common.sh
source "$HERE/common.sh"
PIDS=()
SERIAL=0
cleanup() {
  [[ $BASHPID == "$$" ]] || return 0
  for m in "$BENCH_DIR"/mnt-*; do mountpoint -q "$m" 2>/dev/null && fusermount -u "$m"; done
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
mkdir -p "$BENCH_DIR" "$RESULTS_DIR"
DOC=$BENCH_DIR/doc
LOG=$BENCH_DIR/access.log

# The image: an ext4 filesystem of system files, its manifest, signature and a trace.
make_images() {
  [[ -f $DOC/fs.mivex ]] && return 0
  mkdir -p "$DOC"
  truncate -s 400M "$BENCH_DIR/fs.img"
  mkfs.ext4 -q -F -d /usr/include "$BENCH_DIR/fs.img"
  "$BUILD_DIR/mkmivex" "$BENCH_DIR/fs.img" "$DOC/fs.mivex" >/dev/null 2>&1
  "$BUILD_DIR/unmivex" --make-manifest "$DOC/fs.mivex.manifest" "$DOC/fs.mivex" >/dev/null
  rm -f "$BENCH_DIR/key.pub" "$BENCH_DIR/key.sec"
  minisign -G -W -p "$BENCH_DIR/key.pub" -s "$BENCH_DIR/key.sec" >/dev/null
  minisign -S -W -s "$BENCH_DIR/key.sec" -m "$DOC/fs.mivex.manifest" >/dev/null
  ln -f "$DOC/fs.mivex" "$DOC/traced.mivex"
}

# mark: a request of its own, waited for in the log; prints the log's line count before it.
mark() {
  local name=/mark-$RANDOM$RANDOM
  curl -s -o /dev/null "http://127.0.0.1:$HTTP_PORT$name"
  for _ in $(seq 1000); do grep -q "GET $name " "$LOG" && break; sleep 0.01; done
  grep -n "GET $name " "$LOG" | cut -d: -f1 || die "lighttpd did not log $name"
}

# options KIND LABEL: the arguments of a mount of that kind.
options() {
  local url=http://127.0.0.1:$PROXY_PORT
  case $1 in
    plain) echo "$url/fs.mivex" ;;
    manifest) echo "--manifest $url/fs.mivex.manifest $url/fs.mivex" ;;
    trust) echo "--trust $BENCH_DIR/key.pub $url/fs.mivex" ;;
    cache-empty) rm -rf "$BENCH_DIR/cache-empty-$2"; echo "--cache-dir $BENCH_DIR/cache-empty-$2 $url/fs.mivex" ;;
    cache-warm) echo "--cache-dir $BENCH_DIR/cache-warm-$2 $url/fs.mivex" ;;
    all) rm -rf "$BENCH_DIR/cache-all-$2"; echo "--cache-dir $BENCH_DIR/cache-all-$2 --prefetch all $url/fs.mivex" ;;
    trace) echo "$url/traced.mivex" ;;
  esac
}

# once BIN KIND LABEL: one mount in the foreground, timed until its image answers a stat;
# prints the seconds and the requests made before it answered.
once() {
  local bin=$1 kind=$2 label=$3 mnt pid t0 t1 before after
  mnt=$BENCH_DIR/mnt-$label
  mkdir -p "$mnt"
  before=$(mark)
  # shellcheck disable=SC2046
  t0=$(date +%s%N)
  "$bin" -f $(options "$kind" "$label") "$mnt" 2>"$BENCH_DIR/err-$label" &
  pid=$!
  until [[ -e $mnt/image ]]; do kill -0 "$pid" 2>/dev/null || die "$label $kind: $(cat "$BENCH_DIR/err-$label")"; done
  t1=$(date +%s%N)
  after=$(mark)
  fusermount -u "$mnt"
  wait "$pid" || true
  local made
  made=$(sed -n "$((before + 1)),$((after - 1))p" "$LOG")
  [[ $kind == all || $kind == trace ]] && made=$(grep -v ' 206 bytes=[1-9][0-9]\{5,\}-' <<<"$made")
  printf '%s %s\n' "$(calc "($t1 - $t0) / 1e9")" "$(grep -c . <<<"$made" || true)"
}

make_images
start_lighttpd "$DOC" "$BENCH_DIR" fs.mivex "server.modules += (\"mod_accesslog\")
accesslog.filename = \"$LOG\"
accesslog.format = \"%r %s %{Range}i\"
server.stat-cache-engine = \"disable\""
# A trace of a cold tar of the tree, recorded once, beside the traced image.
if [[ ! -f $DOC/traced.mivex.trace ]]; then
  start_proxy "$BUILD_DIR/bench/delay_proxy" "$BENCH_DIR" 0
  mkdir -p "$BENCH_DIR/mnt-record" "$BENCH_DIR/loop"
  "$BUILD_DIR/mivexfuse" --record "$DOC/traced.mivex.trace" "http://127.0.0.1:$PROXY_PORT/fs.mivex" "$BENCH_DIR/mnt-record"
  mount -o ro,loop "$BENCH_DIR/mnt-record/image" "$BENCH_DIR/loop"
  tar cf /dev/null -C "$BENCH_DIR/loop" .
  umount "$BENCH_DIR/loop"
  fusermount -u "$BENCH_DIR/mnt-record"
  for _ in $(seq 100); do [[ -f $DOC/traced.mivex.trace ]] && break; sleep 0.1; done
  kill "$PROXY_PID"
fi

OUT=$RESULTS_DIR/mount_start.txt
{
  note "# bench/mount_start.sh: seconds from \`mivexfuse -f ... URL MNT\` to a stat of MNT/image"
  note "# (median of $REPS, rounds interleaved) and the requests made before it; for all and trace,"
  note "# the prefetcher's (ranges that start past the first 100 kB) left out."
  note "# image: $(stat -c %s "$DOC/fs.mivex") bytes; $(uptime)"
  for bin in $BINS; do note "# ${bin%%=*}: ${bin#*=}"; done
} >"$OUT"
for rt in $ROUND_TRIPS; do
  start_proxy "$BUILD_DIR/bench/delay_proxy" "$BENCH_DIR" "$rt"
  for bin in $BINS; do
    # The warm directory: a whole read through a mount of this build.
    label=${bin%%=*}
    if [[ ! -d $BENCH_DIR/cache-warm-$label ]]; then
      mkdir -p "$BENCH_DIR/mnt-$label"
      "${bin#*=}" --cache-dir "$BENCH_DIR/cache-warm-$label" "http://127.0.0.1:$PROXY_PORT/fs.mivex" "$BENCH_DIR/mnt-$label"
      cat "$BENCH_DIR/mnt-$label/image" >/dev/null
      fusermount -u "$BENCH_DIR/mnt-$label"
      sleep 2
    fi
  done
  declare -A seconds=() requests=()
  for _ in $(seq "$REPS"); do
    for kind in $KINDS; do
      for bin in $BINS; do
        read -r s r < <(once "${bin#*=}" "$kind" "${bin%%=*}")
        seconds[$kind.${bin%%=*}]+="$s "
        requests[$kind.${bin%%=*}]=$r
      done
    done
  done
  for kind in $KINDS; do
    line=$(printf '%3s ms %-12s' "$rt" "$kind")
    for bin in $BINS; do
      l=${bin%%=*}
      line+=$(printf '  %s %6.3f s %2s requests' "$l" \
        "$(tr ' ' '\n' <<<"${seconds[$kind.$l]}" | grep . | median)" "${requests[$kind.$l]}")
    done
    note "$line" | tee -a "$OUT"
  done
  unset seconds requests
  kill "$PROXY_PID"
done
