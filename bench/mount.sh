#!/usr/bin/env bash
# bench/mount.sh: the files of an image read through the mount path, against the same
# ext4 image loop-mounted plainly and, where Debian 12 builds them, the kernel's own
# compressed filesystems (squashfs, erofs) of the same tree.
#
# Usage (Debian 12, as root: it mounts, attaches loop devices and drops the page cache):
#     bench/mount.sh
# Settings, all optional, as environment variables:
#     ROUNDS=5          interleaved rounds: each round runs every test on every contender
#     TESTS="tar random find warm"
#                       tar:    a cold read of every file's data, tar cf - | wc -c (tar
#                               to /dev/null would skip the data)
#                       random: 2,000 random files read whole by 8 readers at once, cold
#                       find:   a cold walk of the metadata, find -ls
#                       warm:   the tar again once its pages are cached
#     CONTENDERS="plain fuse mountfs squashfs-zstd erofs erofs-64k"
#                       plain:          the ext4 image over a loop device
#                       plain-dio:      the same with the loop device in direct I/O
#                       fuse:           mivexfuse as it mounts by default, the kernel
#                                       loop-mounting MNT/image
#                       fuse-raN:       the same with --read-ahead N KiB (0: the kernel's)
#                       fuse-raN-lraM:  and the loop device's read_ahead_kb set to M
#                       fuse-raN-dio:   and the loop device in direct I/O
#                       mountfs:        mivexfuse --mount-fs, as shipped
#                       mountfs-raN:    the same with --read-ahead N KiB
#                       mountfs-lraM:   and the loop device's read_ahead_kb set to M
#                       squashfs-gzip, squashfs-zstd, erofs, erofs-64k: kernel filesystems
#                                       made with mksquashfs (64K gzip -9, 128K zstd) and
#                                       mkfs.erofs (lz4hc; erofs-64k in physical clusters
#                                       of 64 KiB, -C65536); missing tools are installed
#     TREE_DIRS="/usr/share"  what the tree is copied from, once
#     BENCH_DIR=/tmp/mkmivex-mount-bench   the tree and images, kept between runs
#     BUILD_DIR=path    CMake build tree of mkmivex and mivexfuse (default: build/)
#     RESULTS_DIR=path  where mount.txt and mount.dat go (default: bench/results)
#     PLOT_PNG=path     the plot of the ratios (default: doc/mount.png), with gnuplot
# It prints each test's median seconds per contender and the ratio of the medians to
# plain's, then the targets as PASS/FAIL. Each timed run starts from a fresh mount and a
# dropped page cache (but warm); the byte counts of every tar are checked against plain's.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO/build}
BENCH_DIR=${BENCH_DIR:-/tmp/mkmivex-mount-bench}
ROUNDS=${ROUNDS:-5}
TESTS=${TESTS:-tar random find warm}
CONTENDERS=${CONTENDERS:-plain fuse mountfs squashfs-zstd erofs erofs-64k}
TREE_DIRS=${TREE_DIRS:-/usr/share}
RESULTS_DIR=${RESULTS_DIR:-$REPO/bench/results}
PLOT_PNG=${PLOT_PNG-$REPO/doc/mount.png}
MKMIVEX=$BUILD_DIR/mkmivex
MIVEXFUSE=$BUILD_DIR/mivexfuse
RANDOM_FILES=2000
READERS=8

die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }

[[ $(id -u) == 0 ]] || die "run as root"
# In a mount namespace of its own: the private namespaces that other programs make
# meanwhile would otherwise hold copies of its mounts, and keep them busy.
if [[ -z ${MOUNT_BENCH_UNSHARED:-} ]]; then
  MOUNT_BENCH_UNSHARED=1 exec unshare --mount --propagation private "$0" "$@"
fi
[[ -x $MKMIVEX && -x $MIVEXFUSE ]] || die "build first: $MKMIVEX, $MIVEXFUSE"
# shellcheck source=bench/common.sh
source "$REPO/bench/common.sh"
wanted_tools=()
[[ " $CONTENDERS " != *" squashfs-"* ]] || wanted_tools+=(squashfs-tools)
[[ " $CONTENDERS " != *" erofs"* ]] || wanted_tools+=(erofs-utils)
mapfile -t missing < <(missing_packages "${wanted_tools[@]}")
install_packages "${missing[@]}"
mkdir -p "$BENCH_DIR" "$RESULTS_DIR"
TREE=$BENCH_DIR/tree
PLAIN=$BENCH_DIR/plain.ext4
IMAGE=$BENCH_DIR/plain.mivex
WORK=$(mktemp -d "$BENCH_DIR/run.XXXXXX")
DIR=$WORK/dir
FUSE_DIR=$WORK/fuse
mkdir -p "$DIR" "$FUSE_DIR"

# --- the tree and its images, made once ---------------------------------------------------

if [[ ! -d $TREE ]]; then
  mkdir -p "$TREE.part"
  for d in $TREE_DIRS; do
    mkdir -p "$TREE.part/$(basename "$d")"
    cp -a "$d/." "$TREE.part/$(basename "$d")/" 2>/dev/null || true
  done
  mv "$TREE.part" "$TREE"
fi
if [[ ! -s $PLAIN ]]; then
  mb=$(du -sm "$TREE" | cut -f1)
  mkfs.ext4 -q -F -d "$TREE" "$PLAIN.part" "$((mb * 13 / 10 + 64))M"
  mv "$PLAIN.part" "$PLAIN"
fi
[[ -s $IMAGE ]] || { "$MKMIVEX" -C 12 "$PLAIN" "$IMAGE.part" && mv "$IMAGE.part" "$IMAGE"; }
image_of() {
  local f=$BENCH_DIR/$1
  [[ -s $f ]] && { echo "$f"; return; }
  case $1 in
    squashfs-gzip.img) have mksquashfs && mksquashfs "$TREE" "$f" -comp gzip -Xcompression-level 9 -b 64K -no-progress -quiet >/dev/null ;;
    squashfs-zstd.img) have mksquashfs && mksquashfs "$TREE" "$f" -comp zstd -b 128K -no-progress -quiet >/dev/null ;;
    erofs.img) have mkfs.erofs && mkfs.erofs -zlz4hc "$f" "$TREE" >/dev/null 2>&1 ;;
    erofs-64k.img) have mkfs.erofs && mkfs.erofs -zlz4hc -C65536 "$f" "$TREE" >/dev/null 2>&1 ;;
  esac
  [[ -s $f ]] && echo "$f"
}
LIST=$BENCH_DIR/random-files.txt
if [[ ! -s $LIST ]]; then
  (cd "$TREE" && find . -type f -size +0 | sort |
    shuf -n $RANDOM_FILES --random-source=<(yes mkmivex)) >"$LIST"
fi

# --- mounting each contender at $DIR ------------------------------------------------------

bdi_of() { mountpoint -d "$1"; }
set_loop_options() { # DEVICE LOOP_RA_KB DIO
  [[ -z $2 ]] || echo "$2" >"/sys/block/$(basename "$1")/queue/read_ahead_kb"
  [[ -z $3 ]] || losetup --direct-io="$3" "$1"
}
mount_loop() { # FILE [LOOP_RA_KB] [DIO]
  local dev
  dev=$(losetup -f -r --show "$1")
  set_loop_options "$dev" "${2:-}" "${3:-}"
  mount -o ro "$dev" "$DIR"
  losetup -d "$dev" # autoclear: it goes as $DIR is unmounted
}
mount_contender() {
  local c=$1 ra lra dio
  case $c in
    plain) mount_loop "$PLAIN" ;;
    plain-dio) mount_loop "$PLAIN" "" on ;;
    fuse | fuse-*)
      ra=$(sed -n 's/.*-ra\([0-9]*\).*/\1/p' <<<"$c")
      lra=$(sed -n 's/.*-lra\([0-9]*\).*/\1/p' <<<"$c")
      dio=$([[ $c == *-dio ]] && echo on || true)
      "$MIVEXFUSE" ${ra:+--read-ahead "${ra}K"} "$IMAGE" "$FUSE_DIR" 2> >(grep -v syslog >&2)
      mount_loop "$FUSE_DIR/image" "$lra" "$dio"
      ;;
    mountfs | mountfs-*)
      ra=$(sed -n 's/.*-ra\([0-9]*\).*/\1/p' <<<"$c")
      lra=$(sed -n 's/.*-lra\([0-9]*\).*/\1/p' <<<"$c")
      "$MIVEXFUSE" ${ra:+--read-ahead "${ra}K"} --mount-fs "$DIR" "$IMAGE" 2> >(grep -v syslog >&2)
      [[ -z $lra ]] || set_loop_options "$(findmnt -no SOURCE "$DIR")" "$lra" ""
      ;;
    squashfs-* | erofs*) mount -o ro,loop "$(image_of "$c.img")" "$DIR" ;;
    *) die "unknown contender $c" ;;
  esac
}
unmount_contender() {
  umount "$DIR"
  if mountpoint -q "$FUSE_DIR"; then umount "$FUSE_DIR"; fi

  # mivexfuse --mount-fs and a FUSE mount's server end after the unmount: wait for them.
  for _ in $(seq 100); do pgrep -x mivexfuse >/dev/null || break; sleep 0.1; done
}
available() {
  case $1 in
    squashfs-* | erofs*) [[ -n $(image_of "$1.img") ]] ;;
    *) true ;;
  esac
}

# --- the tests ----------------------------------------------------------------------------

run_test() { # TEST: prints seconds, and for tar the bytes read to $WORK/bytes
  local t0 t1
  case $1 in
    warm) tar cf - -C "$DIR" . | wc -c >/dev/null ;;
  esac
  [[ $1 == warm ]] || echo 3 >/proc/sys/vm/drop_caches
  t0=$(now)
  case $1 in
    tar | warm) tar cf - -C "$DIR" . | wc -c >"$WORK/bytes" ;;
    random) (cd "$DIR" && xargs -a "$LIST" -d '\n' -P $READERS -n $((RANDOM_FILES / READERS / 4)) cat >/dev/null) ;;
    find) find "$DIR" -ls >/dev/null ;;
  esac
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

CONTENDERS_RUN=()
for c in $CONTENDERS; do
  if available "$c"; then CONTENDERS_RUN+=("$c"); else echo "bench: $c: not available, left out" >&2; fi
done
RAW=$WORK/raw
: >"$RAW"
cleanup() {
  mountpoint -q "$DIR" && umount "$DIR"
  mountpoint -q "$FUSE_DIR" && umount "$FUSE_DIR"
  rm -rf "$WORK"
}
trap cleanup EXIT
for ((round = 1; round <= ROUNDS; round++)); do
  for t in $TESTS; do
    for c in "${CONTENDERS_RUN[@]}"; do
      mount_contender "$c"
      s=$(run_test "$t")
      if [[ $t == tar || $t == warm ]]; then
        bytes=$(cat "$WORK/bytes")
        [[ $c != plain ]] || plain_bytes=$bytes
        [[ -z ${plain_bytes:-} || $c == squashfs-* || $c == erofs* || $bytes == "$plain_bytes" ]] ||
          die "$c: tar read $bytes bytes, plain $plain_bytes"
      fi
      unmount_contender
      echo "$round $t $c $s" >>"$RAW"
      printf 'round %d %-7s %-22s %7.3f s\n' "$round" "$t" "$c" "$s" >&2
    done
  done
done

# --- medians, ratios and targets ----------------------------------------------------------

med() { awk -v t="$1" -v c="$2" '$2 == t && $3 == c { print $4 }' "$RAW" | median; }
{
  printf '%s: %s rounds, tree of %s MB, %d files; medians in seconds, ratio to plain\n' \
    "$(date -u +%F)" "$ROUNDS" "$(du -sm "$TREE" | cut -f1)" "$(find "$TREE" -type f | wc -l)"
  printf '%-22s' contender
  for t in $TESTS; do printf ' %9s %6s' "$t" ratio; done
  echo
  for c in "${CONTENDERS_RUN[@]}"; do
    printf '%-22s' "$c"
    for t in $TESTS; do
      m=$(med "$t" "$c")
      p=$(med "$t" plain)
      printf ' %9.3f %6s' "$m" "$([[ -n $p ]] && awk -v m="$m" -v p="$p" 'BEGIN { printf "%.2f", m / p }' || echo -)"
    done
    echo
  done
} | tee "$RESULTS_DIR/mount.txt"
{
  printf 'contender'
  for t in $TESTS; do printf ' %s' "$t"; done
  echo
  for c in "${CONTENDERS_RUN[@]}"; do
    printf '%s' "$c"
    for t in $TESTS; do printf ' %s' "$(awk -v m="$(med "$t" "$c")" -v p="$(med "$t" plain)" 'BEGIN { printf "%.3f", (p > 0 ? m / p : 0) }')"; done
    echo
  done
} >"$RESULTS_DIR/mount.dat"

target() { # TEST CONTENDER MAX
  local m p r
  m=$(med "$1" "$2")
  p=$(med "$1" plain)
  [[ -n $m && -n $p ]] || return 0
  r=$(awk -v m="$m" -v p="$p" 'BEGIN { printf "%.2f", m / p }')
  if awk -v r="$r" -v x="$3" 'BEGIN { exit !(r <= x) }'; then
    echo "PASS $1 via $2: ${r}x plain (target <= $3x)"
  else
    echo "FAIL $1 via $2: ${r}x plain (target <= $3x)"
  fi | tee -a "$RESULTS_DIR/mount.txt"
}
if [[ " ${CONTENDERS_RUN[*]} " == *" mountfs "* && " ${CONTENDERS_RUN[*]} " == *" plain "* ]]; then
  target tar mountfs 0.8
  target random mountfs 1.0
  target find mountfs 1.2
fi

if have gnuplot && [[ -n $PLOT_PNG ]]; then
  columns=$(wc -w <<<"$TESTS")
  gnuplot <<EOF
set terminal png size 900,500
set output "$PLOT_PNG"
set title "Reading the files of a $(du -sm "$TREE" | cut -f1) MB tree: median time, ratio to ext4 over loop"
set style data histograms
set style histogram clustered gap 1
set style fill solid border -1
set key top right autotitle columnhead
set xtics rotate by -25
set ylabel "time / plain ext4 over loop"
set yrange [0:*]
set grid ytics
plot for [i=2:$((columns + 1))] "$RESULTS_DIR/mount.dat" using i:xtic(1)
EOF
fi
