#!/usr/bin/env bash
# bench/compare.sh: mivexfuse against what users of remote images pick instead, on the
# same work, in the same run: a tree of system files, served by lighttpd through
# bench/delay_proxy at each round-trip time, mounted
#   - by mivexfuse from the URL of an mkmivex image (-b 65536) of a file system image of
#     the tree, for each file system of MIVEX_FS: an ext4 image (mkfs.ext4 -d; rows
#     mivex-cold ...), an uncompressed squashfs image (mksquashfs -noI -noId -noD -noF -noX
#     -b SQFS_BLOCK; rows mivex-sqfs-cold ...) or an uncompressed erofs image (mkfs.erofs
#     without -z; rows mivex-erofs-cold ...), each in whole 64 KiB blocks (the last padded
#     with zeros); the kernel loop-mounts MNT/image with that file system. Each family is
#     run cold; when the mivexfuse measured has the options, also
#     cold with an empty --cache-dir (where a miss fetches its neighbours into it), cold
#     with --prefetch of a trace recorded (--record) during a cold tar and an empty
#     --cache-dir, cold with --prefetch all and an empty --cache-dir, and warm from a
#     --cache-dir filled by the same work;
#   - by httpdirfs --cache (single-file mode) and by rclone mount --vfs-cache-mode full
#     (the http backend), each exposing a squashfs image of the same tree (mksquashfs,
#     gzip, 64 KiB blocks) that the kernel loop-mounts, cold (an empty cache directory)
#     and warm (the cache directory filled by the same work);
#   - from each of those file system images as a local file, loop-mounted: the floor of
#     its file system's mivexfuse rows (local: ext4, local-sqfs, local-erofs).
# ext4 spreads its inodes and directories over block groups across the whole image, so a
# walk reads blocks everywhere, each a round trip when cold; squashfs keeps its inode and
# directory tables together at its end and its files' data in name order, which is what
# httpdirfs and rclone read: the squashfs rows of mivexfuse read the same layout they do.
# Work on each mount: a tar of the tree (tar cf - --sort=name, bytes counted by wc -c),
# find, reading 2,000 files of a fixed random list, and a sequential read of the whole
# image file the mount exposes; curl -o /dev/null of each image gives the link's rate.
#
# Usage (Debian 12, as root: it installs missing packages, mounts and drops caches):
#     bench/compare.sh
# Settings, all optional, as environment variables:
#     ROUND_TRIPS="0 10 50"   round-trip times added between client and web server, in ms
#     REPS=3             timed runs of each row and work (the median is reported)
#     TREE_MB=300        size of the tree copied from /usr (headers, python modules,
#                        documents first), in MB (10^6 bytes)
#     RANDOM_FILES=2000  files in the random list (the same list, seed 27, every run)
#     MIVEX_FS="ext4 squashfs"  the file systems of the images mivexfuse serves, of ext4,
#                        squashfs and erofs (each adds its mivexfuse rows and local row)
#     SQFS_BLOCK=65536   the uncompressed squashfs image's block size (mksquashfs -b)
#     ROWS="..."         the rows to run, of: mivex-cold mivex-span mivex-prefetch
#                        mivex-all mivex-warm (ext4), the same with mivex-sqfs- or
#                        mivex-erofs- in front of cold, span, ... (squashfs, erofs),
#                        httpdirfs-cold httpdirfs-warm rclone-cold rclone-warm, local
#                        local-sqfs local-erofs
#                        (default all of MIVEX_FS's; a mivexfuse row whose option is missing
#                        is skipped with a line saying so)
#     OTHER_FS=loop      how the squashfs image that httpdirfs and rclone expose is read:
#                        loop (the kernel's squashfs on a loop device, as the ext4 image of
#                        mivexfuse is read) or squashfuse (a second FUSE file system)
#     MIVEXFUSE=path     the mivexfuse measured (default: BUILD_DIR/mivexfuse), e.g. one
#                        built on another branch with --prefetch and --cache-dir
#     BENCH_DIR=/tmp/mkmivex-bench   the tree, images and logs go to BENCH_DIR/compare
#     BUILD_DIR=path     CMake build tree of the programs (default: build/)
#     RESULTS_DIR=path   where compare.txt and compare.dat go (default: bench/results)
#     PLOT_PNG=path      the plot (default: doc/compare.png)
#
# Every timed run is cold unless its row is warm: a fresh mount (and for the cold rows an
# empty cache directory), then the kernel's caches dropped. The rows take turns within each
# repetition. Every byte is compared: the tar stream, the sorted find list and the random
# files' checksums against the local tree's, and after each timed whole read the same mount
# reads the image file again into a checksum compared with the file's own. The stats file
# of the last run of each mivexfuse row and work is kept in BENCH_DIR/compare/stats/.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$REPO/bench/common.sh"
ROUND_TRIPS=${ROUND_TRIPS:-"0 10 50"}
REPS=${REPS:-3}
TREE_MB=${TREE_MB:-300}
RANDOM_FILES=${RANDOM_FILES:-2000}
MIVEX_FS=${MIVEX_FS:-"ext4 squashfs"}
SQFS_BLOCK=${SQFS_BLOCK:-65536}
MIVEX_KINDS="cold span prefetch all warm"
OTHER_FS=${OTHER_FS:-loop}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
MIVEXFUSE=${MIVEXFUSE:-$BUILD_DIR/mivexfuse}
MKMIVEX=$BUILD_DIR/mkmivex
PROXY=$BUILD_DIR/bench/delay_proxy
RESULTS_DIR=${RESULTS_DIR:-$REPO/bench/results}
PLOT_PNG=${PLOT_PNG:-$REPO/doc/compare.png}
CMP_DIR=$BENCH_DIR/compare
TREE=$CMP_DIR/tree-${TREE_MB}MB
EXT4=$CMP_DIR/tree-${TREE_MB}MB.ext4
DOCROOT=$CMP_DIR/www
SQFS=$DOCROOT/image.sqfs
RAWSQFS=$CMP_DIR/tree-${TREE_MB}MB-raw-b$SQFS_BLOCK.sqfs
EROFS=$CMP_DIR/tree-${TREE_MB}MB-raw.erofs
LIST=$CMP_DIR/random-${TREE_MB}MB-$RANDOM_FILES.list
SUMS=$CMP_DIR/sums-${TREE_MB}MB-$RANDOM_FILES
SERVERS_LOG=$CMP_DIR/servers.log
WORKS=(tar find rand whole)

# --- rows and file systems --------------------------------------------------------------

# fs_tag FS: what a file system's rows carry after mivex- and local (none for ext4, the
# rows the benchmark began with).
fs_tag() {
  case $1 in
    ext4) echo "" ;;
    squashfs) echo sqfs ;;
    erofs) echo erofs ;;
  esac
}
mivex_row() { local t; t=$(fs_tag "$1"); echo "mivex-${t:+$t-}$2"; }
local_row() { local t; t=$(fs_tag "$1"); echo "local${t:+-$t}"; }
curl_row() { local t; t=$(fs_tag "$1"); echo "curl-mivex${t:+-$t}"; }

# row_fs ROW: the file system a mivexfuse, local or curl-mivex row reads; none for the others.
row_fs() {
  case $1 in
    mivex-sqfs-* | local-sqfs | curl-mivex-sqfs) echo squashfs ;;
    mivex-erofs-* | local-erofs | curl-mivex-erofs) echo erofs ;;
    mivex-* | local | curl-mivex) echo ext4 ;;
    *) echo none ;;
  esac
}
# row_kind ROW: ROW without its file system: mivex-cold for mivex-sqfs-cold, local for local-erofs.
row_kind() {
  case $1 in
    mivex-sqfs-* | mivex-erofs-*) echo "mivex-${1#mivex-*-}" ;;
    local-*) echo local ;;
    *) echo "$1" ;;
  esac
}
# The file system image, the mkmivex image of it (in DOCROOT) and the name of the former's
# checksum in SUMS.
fs_file() {
  case $1 in
    ext4) echo "$EXT4" ;;
    squashfs) echo "$RAWSQFS" ;;
    erofs) echo "$EROFS" ;;
  esac
}
fs_mivex_name() { local t; t=$(fs_tag "$1"); echo "image${t:+-$t}.mivex"; }
fs_sum() { case $1 in squashfs) echo rawsqfs ;; *) echo "$1" ;; esac; }

CURL_ROWS="" ALL_ROWS="" SERVED=()
for fs in $MIVEX_FS; do
  [[ $fs == ext4 || $fs == squashfs || $fs == erofs ]] || { echo "bench: MIVEX_FS holds ext4, squashfs or erofs, not $fs" >&2; exit 1; }
  CURL_ROWS+="$(curl_row "$fs") "
  for kind in $MIVEX_KINDS; do ALL_ROWS+="$(mivex_row "$fs" "$kind") "; done
  SERVED+=("$DOCROOT/$(fs_mivex_name "$fs")")
done
CURL_ROWS+="curl-sqfs"
ALL_ROWS+="httpdirfs-cold httpdirfs-warm rclone-cold rclone-warm"
for fs in $MIVEX_FS; do ALL_ROWS+=" $(local_row "$fs")"; done
SERVED+=("$SQFS")
unset fs kind
ROWS=${ROWS:-$ALL_ROWS}
for row in $ROWS; do
  [[ " $ALL_ROWS " == *" $row "* ]] || { echo "bench: no row $row with MIVEX_FS=\"$MIVEX_FS\" (rows: $ALL_ROWS)" >&2; exit 1; }
done
unset row

# Per "row|work|rtt": the seconds of each timed run, and the 1-minute load average at
# each, space-separated; the checks that failed.
declare -A SECS LOADS WRONG MOUNT_SECS
WRONG_RUNS=0
declare -A ROW_SKIP

# --- tools ------------------------------------------------------------------------------

ensure_tools() {
  local need=()
  local tools=(httpdirfs rclone squashfuse squashfs-tools fuse3 lighttpd curl e2fsprogs gnuplot-nox openssl)
  [[ " $MIVEX_FS " != *" erofs "* ]] || tools+=(erofs-utils)
  mapfile -t need < <(missing_packages "${tools[@]}")
  install_packages "${need[@]}"
  [[ -x $MKMIVEX && -x $MIVEXFUSE && -x $PROXY ]] ||
    die "build the programs first: scripts/build.sh (needs $MKMIVEX, $MIVEXFUSE, $PROXY)"
}

# The mivexfuse rows its options allow; the others are skipped with the reason.
check_rows() {
  local help
  help=$("$MIVEXFUSE" --help 2>&1 || true)
  grep -q -- '--record' <<<"$help" && grep -q -- '--prefetch' <<<"$help" ||
    ROW_SKIP[mivex-prefetch]="$MIVEXFUSE has no --record and --prefetch (mivexfuse --help)"
  if ! grep -q -- '--cache-dir' <<<"$help"; then
    ROW_SKIP[mivex-warm]="$MIVEXFUSE has no --cache-dir (mivexfuse --help)"
    ROW_SKIP[mivex-span]=${ROW_SKIP[mivex-warm]}
    ROW_SKIP[mivex-prefetch]=${ROW_SKIP[mivex-warm]}
  fi
  grep -q -- '--cache-dir' <<<"$help" && grep -q -- 'all: the whole image' <<<"$help" ||
    ROW_SKIP[mivex-all]="$MIVEXFUSE has no --prefetch all (mivexfuse --help)"
  [[ $OTHER_FS == loop || $OTHER_FS == squashfuse ]] || die "OTHER_FS is loop or squashfuse"
}

row_wanted() { [[ " $ROWS " == *" $1 "* && -z ${ROW_SKIP[$(row_kind "$1")]:-} ]]; }

hash_stream() { openssl dgst -sha1 -r | cut -d' ' -f1; }

# --- the tree and its images ------------------------------------------------------------

make_tree() {
  mkdir -p "$CMP_DIR" "$DOCROOT"
  if [[ -e $TREE/.complete ]]; then
    note "Tree: $TREE (cached from an earlier run; remove it to copy a new one)"
  else
    note "Copying about $TREE_MB MB of system files into $TREE (once) ..."
    rm -rf "$EXT4" "$SUMS"
    # Many small files, as a tree of programs' sources, documents and modules holds: the walks
    # and the random files then read scattered metadata and data, not a few large files.
    copy_tree "$TREE" "$CMP_DIR/tree-paths.txt" $((TREE_MB * 1000000)) /usr/include \
      /usr/lib/python3.11 /usr/share/perl /usr/share/i18n /usr/share/doc /usr/share/man \
      /usr/share/locale /usr/lib/x86_64-linux-gnu
  fi
  TREE_FILES=$(find "$TREE/usr" -type f | wc -l)
  TREE_ENTRIES=$(find "$TREE/usr" | wc -l)
  TREE_BYTES=$(du -sb "$TREE/usr" | cut -f1)
  note "Tree: $TREE_ENTRIES entries, $TREE_FILES regular files, $(fmt %.1f "$(calc "$TREE_BYTES / 1e6")") MB" \
    "(the paths in $CMP_DIR/tree-paths.txt)"
}

# make_mivex FS: the mkmivex image of FS's image, made again when that is newer or another
# file (the .from file names the image it was made of).
make_mivex() {
  local src img
  src=$(fs_file "$1") img=$DOCROOT/$(fs_mivex_name "$1")
  if [[ ! -s $img || $img -ot $src || $(cat "$img.from" 2>/dev/null) != "$src" ]]; then
    "$MKMIVEX" -b 65536 "$src" "$img.part" >>"$SERVERS_LOG" 2>&1 || die "mkmivex failed, see $SERVERS_LOG"
    mv "$img.part" "$img"
    echo "$src" >"$img.from"
  fi
}

# pad_to_blocks FILE: FILE grown with zeros to whole 64 KiB blocks, as the ext4 image is
# made: mivexfuse exposes whole blocks, and the kernel reads no further than the file
# system's own size, so the whole read and the local file are then the same bytes.
pad_to_blocks() {
  local size
  size=$(stat -c %s "$1")
  truncate -s $(((size + 65535) / 65536 * 65536)) "$1"
}

make_images() {
  local fs line="" tmp
  make_ext4_image "$TREE" "$EXT4" compare "$SERVERS_LOG"
  # No compression at all: mkmivex compresses the blocks, as it does the ext4 image's.
  if [[ " $MIVEX_FS " == *" squashfs "* && ! -s $RAWSQFS ]]; then
    mksquashfs "$TREE" "$RAWSQFS.part" -noI -noId -noD -noF -noX -b "$SQFS_BLOCK" -noappend \
      -no-progress -quiet -e .complete >>"$SERVERS_LOG" 2>&1 || die "mksquashfs failed, see $SERVERS_LOG"
    pad_to_blocks "$RAWSQFS.part"
    mv "$RAWSQFS.part" "$RAWSQFS"
  fi
  if [[ " $MIVEX_FS " == *" erofs "* && ! -s $EROFS ]]; then
    # mkfs.erofs takes no list of what to leave out of the top directory but a path; it
    # reads a copy without .complete made of hard links.
    tmp=$CMP_DIR/erofs-src
    rm -rf "$tmp"
    cp -al "$TREE" "$tmp" && rm -f "$tmp/.complete"
    mkfs.erofs --quiet "$EROFS.part" "$tmp" >>"$SERVERS_LOG" 2>&1 || die "mkfs.erofs failed, see $SERVERS_LOG"
    rm -rf "$tmp"
    pad_to_blocks "$EROFS.part"
    mv "$EROFS.part" "$EROFS"
  fi
  for fs in $MIVEX_FS; do
    make_mivex "$fs"
    line+="$fs image: $(stat -c %s "$(fs_file "$fs")") bytes, mkmivex -b 65536 of it:"
    line+=" $(stat -c %s "$DOCROOT/$(fs_mivex_name "$fs")") bytes; "
  done
  if [[ ! -s $SQFS || $SQFS -ot $EXT4 ]]; then
    mksquashfs "$TREE" "$SQFS.part" -comp gzip -b 65536 -noappend -no-progress -quiet \
      -e .complete >>"$SERVERS_LOG" 2>&1 || die "mksquashfs failed, see $SERVERS_LOG"
    mv "$SQFS.part" "$SQFS"
  fi
  note "Images: ${line}mksquashfs -comp gzip -b 65536 of the tree (httpdirfs, rclone):" \
    "$(stat -c %s "$SQFS") bytes"
  note "  (ext4: mkfs.ext4 -d; squashfs: mksquashfs -noI -noId -noD -noF -noX -b $SQFS_BLOCK;" \
    "erofs: mkfs.erofs, uncompressed)"
}

# The checksums every run is compared with, made once from the local tree and files.
make_sums() {
  mkdir -p "$SUMS"
  if [[ ! -s $LIST ]]; then
    (cd "$TREE" && find usr -type f | LC_ALL=C sort |
      awk 'BEGIN { srand(27) } { printf "%.12f\t%s\n", rand(), $0 }' | sort -g | awk -v n="$RANDOM_FILES" 'NR <= n' |
      cut -f2-) >"$LIST"
  fi
  [[ -s $SUMS/tar ]] || work_tar "$TREE" >"$SUMS/tar"
  [[ -s $SUMS/find ]] || work_find "$TREE" >"$SUMS/find"
  [[ -s $SUMS/rand ]] || work_rand "$TREE" >"$SUMS/rand"
  [[ -s $SUMS/ext4 ]] || hash_stream <"$EXT4" >"$SUMS/ext4"
  hash_stream <"$SQFS" >"$SUMS/sqfs"
  local fs
  for fs in $MIVEX_FS; do
    [[ $fs == ext4 ]] || hash_stream <"$(fs_file "$fs")" >"$SUMS/$(fs_sum "$fs")"
    hash_stream <"$DOCROOT/$(fs_mivex_name "$fs")" >"$SUMS/$(curl_row "$fs")"
  done
  note "Random list: $(wc -l <"$LIST") files ($(cd "$TREE" && xargs -d '\n' du -cb <"$LIST" | tail -1 | cut -f1)" \
    "bytes), $LIST; tar stream: $(cut -d' ' -f2 "$SUMS/tar") bytes"
}

# --- the work: each prints its checksum (and the tar its length) ------------------------

work_tar() {
  local n
  rm -f "$WORK/tar.sum"
  n=$(tar cf - -C "$1" --sort=name usr | tee >(hash_stream >"$WORK/tar.sum") | wc -c)
  wait_file "$WORK/tar.sum"
  echo "$(cat "$WORK/tar.sum") $n"
}

work_find() { find "$1/usr" | sed "s|^$1/||" | LC_ALL=C sort | hash_stream; }

work_rand() { (cd "$1" && xargs -d '\n' openssl dgst -sha1 -r <"$LIST") | hash_stream; }

# A whole read is timed to /dev/null; its checksum is taken by work_whole_sum afterwards.
work_whole() { dd if="$1" of=/dev/null bs=1M status=none; }

wait_file() {
  local i
  for ((i = 0; i < 600; i++)); do [[ -s $1 ]] && return 0; sleep 0.01; done
}

# --- mounts -----------------------------------------------------------------------------

# wait_for PATH WHAT: waits until PATH exists (a FUSE file system is up), at most 60 s.
wait_for() {
  local i
  for ((i = 0; i < 600; i++)); do [[ -e $1 ]] && return 0; sleep 0.1; done
  FAILURE="$2: $1 did not appear within 60 s (see $SERVERS_LOG)"
  return 1
}

LOOPS=()
# loop_mount FILE DIR TYPE: the kernel's TYPE file system from FILE, read-only, on DIR.
loop_mount() {
  mkdir -p "$2"
  mount -t "$3" -o loop,ro "$1" "$2" 2>>"$SERVERS_LOG" || { FAILURE="mount -o loop of $1 failed"; return 1; }
  LOOPS+=("$2")
}

# The file system on the squashfs FILE exposed by httpdirfs or rclone, on DIR.
other_fs_mount() {
  if [[ $OTHER_FS == loop ]]; then
    loop_mount "$1" "$2" squashfs
  else
    mkdir -p "$2"
    squashfuse "$1" "$2" >>"$SERVERS_LOG" 2>&1 || { FAILURE="squashfuse failed"; return 1; }
    MOUNTS=("$2" "${MOUNTS[@]}")
  fi
}

# open_row ROW RTT: mounts ROW; sets ROOT (where usr/ is) and FILE (the image file read
# whole) and SUM (the name of FILE's checksum in SUMS).
open_row() {
  local row=$1 rtt=$2 m l cache kind fs
  kind=$(row_kind "$row") fs=$(row_fs "$row")
  SERIAL=$((SERIAL + 1))
  m=$WORK/fuse$SERIAL l=$WORK/fs$SERIAL
  FUSE_DIR=$m
  cache=$WORK/cache-$row-$rtt
  [[ $kind == *-cold || $kind == mivex-span || $kind == mivex-prefetch || $kind == mivex-all ]] &&
    { rm -rf "$cache"; cache=$WORK/cache-cold$SERIAL; }
  mkdir -p "$m" "$cache"
  printf '\n### %s, %s ms\n' "$row" "$rtt" >>"$SERVERS_LOG"
  case $kind in
    mivex-*)
      local opts=() trace
      trace=$(trace_of "$fs")
      [[ $kind == mivex-prefetch ]] && opts=(--prefetch "$trace" --cache-dir "$cache")
      [[ $kind == mivex-all ]] && opts=(--prefetch all --cache-dir "$cache")
      [[ $kind == mivex-span || $kind == mivex-warm ]] && opts=(--cache-dir "$cache")
      [[ $kind == mivex-record ]] && opts=(--record "$trace")
      # The stats file of the last mount of each row and round trip is kept beside the log.
      STATS_COPY=$CMP_DIR/stats/$row-$rtt.txt
      "$MIVEXFUSE" "${opts[@]}" "$URL/$(fs_mivex_name "$fs")" "$m" >>"$SERVERS_LOG" 2>&1 ||
        { FAILURE="mivexfuse failed (see $SERVERS_LOG)"; return 1; }
      MOUNTS+=("$m")
      loop_mount "$m/image" "$l" "$fs" || return 1
      FILE=$m/image SUM=$(fs_sum "$fs")
      ;;
    httpdirfs-*)
      httpdirfs --cache --cache-location "$cache" --single-file-mode "$URL/image.sqfs" "$m" \
        >>"$SERVERS_LOG" 2>&1 || { FAILURE="httpdirfs failed (see $SERVERS_LOG)"; return 1; }
      MOUNTS+=("$m")
      wait_for "$m/image.sqfs" httpdirfs || return 1
      other_fs_mount "$m/image.sqfs" "$l" || return 1
      FILE=$m/image.sqfs SUM=sqfs
      ;;
    rclone-*)
      RCLONE_CONFIG=$WORK/rclone.conf rclone mount :http: "$m" --http-url "$URL/" --read-only \
        --vfs-cache-mode full --cache-dir "$cache" --daemon --log-file "$WORK/rclone$SERIAL.log" ||
        { FAILURE="rclone mount failed (see $WORK/rclone$SERIAL.log)"; return 1; }
      MOUNTS+=("$m")
      wait_for "$m/image.sqfs" "rclone mount" || return 1
      other_fs_mount "$m/image.sqfs" "$l" || return 1
      FILE=$m/image.sqfs SUM=sqfs
      ;;
    local)
      loop_mount "$(fs_file "$fs")" "$l" "$fs" || return 1
      FILE=$(fs_file "$fs") SUM=$(fs_sum "$fs")
      ;;
  esac
  ROOT=$l
}

close_row() {
  local d
  for d in "${LOOPS[@]}"; do umount "$d" 2>>"$SERVERS_LOG" || umount -l "$d" 2>>"$SERVERS_LOG" || true; done
  LOOPS=()
  unmount_all
  rm -rf "$WORK"/cache-cold*
  # rclone and httpdirfs go on a moment after their mount is gone; wait for this mount's.
  [[ -n $FUSE_DIR ]] || return 0
  for _ in $(seq 50); do
    pgrep -f -- "$FUSE_DIR( |\$)" >/dev/null 2>&1 || break
    sleep 0.1
  done
  FUSE_DIR=""
}

# --- measuring --------------------------------------------------------------------------

seconds_since() { calc "$(date +%s.%N) - $1"; }

# run_work ROW WORK RTT TIMED: one run on a fresh mount; with TIMED=1 its seconds are kept.
# The seconds are those of the mount and the work: httpdirfs and rclone fetch much of the
# image while the kernel mounts the squashfs file they expose (its tables are at its end),
# and mivexfuse reads the image's index as it mounts.
run_work() {
  local row=$1 work=$2 rtt=$3 timed=$4 key="$1|$2|$3" start secs mounted out expect load
  drop_caches
  # lighttpd reads the images from the page cache, as a server in front of a disk does.
  cat "${SERVED[@]}" >/dev/null
  STATS_COPY=""
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$(date +%s.%N)
  if ! open_row "$row" "$rtt"; then
    note "  FAILED  $row at $rtt ms, $work: $FAILURE"
    WRONG[$key]=1 WRONG_RUNS=$((WRONG_RUNS + 1))
    close_row
    return 0
  fi
  mounted=$(seconds_since "$start")
  case $work in
    tar) out=$(work_tar "$ROOT") || true ;;
    find) out=$(work_find "$ROOT") || true ;;
    rand) out=$(work_rand "$ROOT") || true ;;
    whole) work_whole "$FILE" || true ;;
  esac
  secs=$(seconds_since "$start")
  # What this run fetched, before the check reads more: kept per row, work and round trip.
  [[ -z $STATS_COPY || ! -e $FUSE_DIR/stats ]] ||
    cp "$FUSE_DIR/stats" "${STATS_COPY%.txt}-$work.json" 2>/dev/null || true
  if [[ $work == whole ]]; then
    out=$(hash_stream <"$FILE")
    expect=$(cat "$SUMS/$SUM")
  else
    expect=$(cat "$SUMS/$work")
  fi
  if [[ $out != "$expect" ]]; then
    note "  WRONG   $row at $rtt ms, $work: checksum $out, the local tree's $expect"
    WRONG[$key]=1 WRONG_RUNS=$((WRONG_RUNS + 1))
  elif ((timed)); then
    SECS[$key]+="$secs "
    LOADS[$key]+="$load "
    MOUNT_SECS[$row|$rtt]+="$mounted "
  fi
  close_row
}

# curl_file ROW: the file a curl row fetches, in DOCROOT.
curl_file() { if [[ $1 == curl-sqfs ]]; then echo image.sqfs; else fs_mivex_name "$(row_fs "$1")"; fi; }

# time_curl ROW RTT: curl -o /dev/null of an image, then its bytes compared.
time_curl() {
  local row=$1 rtt=$2 key="$1|whole|$2" start secs sum name
  name=$(curl_file "$row")
  cat "${SERVED[@]}" >/dev/null
  start=$(date +%s.%N)
  curl -sf -o /dev/null "$URL/$name" || { WRONG[$key]=1 WRONG_RUNS=$((WRONG_RUNS + 1)); return 0; }
  secs=$(seconds_since "$start")
  sum=$(curl -sf "$URL/$name" | hash_stream)
  [[ $sum == "$(cat "$SUMS/${row/curl-sqfs/sqfs}")" ]] || { note "  WRONG   curl of $name at $rtt ms"; WRONG[$key]=1 WRONG_RUNS=$((WRONG_RUNS + 1)); return 0; }
  SECS[$key]+="$secs "
  LOADS[$key]+="$(cut -d' ' -f1 /proc/loadavg) "
}

# trace_of FS: the trace of a cold tar on FS's image.
trace_of() { if [[ $1 == ext4 ]]; then echo "$CMP_DIR/tar.trace"; else echo "$CMP_DIR/tar-$1.trace"; fi; }

# record_trace FS: a cold tar through mivexfuse --record of FS's image, at no added delay;
# the trace that FS's prefetch row replays.
record_trace() {
  local trace
  trace=$(trace_of "$1")
  rm -f "$trace"
  open_row "$(mivex_row "$1" record)" 0 || die "mivexfuse --record: $FAILURE"
  drop_caches
  [[ $(work_tar "$ROOT") == "$(cat "$SUMS/tar")" ]] || die "the tar through mivexfuse --record differs"
  close_row
  [[ -s $trace ]] || die "mivexfuse --record wrote no trace"
  note "Trace of a cold tar on the $1 image: $trace, $(stat -c %s "$trace") bytes"
}

run_round_trip() {
  local rtt=$1 rep row work
  start_proxy "$PROXY" "$WORK" "$rtt"
  URL=http://127.0.0.1:$PROXY_PORT
  note "Round trip $rtt ms: load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
  # A warm row's cache is filled once by the same work, untimed.
  for row in $ROWS; do
    if [[ $row != *-warm ]] || ! row_wanted "$row"; then continue; fi
    for work in "${WORKS[@]}"; do run_work "$row" "$work" "$rtt" 0; done
  done
  for ((rep = 1; rep <= REPS; rep++)); do
    for row in $CURL_ROWS; do time_curl "$row" "$rtt"; done
    for row in $ROWS; do
      row_wanted "$row" || continue
      for work in "${WORKS[@]}"; do run_work "$row" "$work" "$rtt" 1; done
    done
  done
  note "Round trip $rtt ms: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
  stop_all "$WEB_PID"
}

# --- report -----------------------------------------------------------------------------

# med KEY: the median seconds of KEY's runs, or n/a.
med() {
  if [[ -n ${WRONG[$1]:-} || -z ${SECS[$1]:-} ]]; then echo n/a; else tr ' ' '\n' <<<"${SECS[$1]}" | grep . | median; fi
}
med_load() { if [[ -z ${LOADS[$1]:-} ]]; then echo -; else tr ' ' '\n' <<<"${LOADS[$1]}" | grep . | median; fi; }

# The bytes a whole read of ROW's file reads, and the bytes it takes over the link (its
# compressed image; none for the local file).
file_bytes() {
  case $1 in
    mivex-* | local*) stat -c %s "$(fs_file "$(row_fs "$1")")" ;;
    curl-*) stat -c %s "$DOCROOT/$(curl_file "$1")" ;;
    *) stat -c %s "$SQFS" ;;
  esac
}
link_bytes() {
  case $1 in
    mivex-*) stat -c %s "$DOCROOT/$(fs_mivex_name "$(row_fs "$1")")" ;;
    curl-*) stat -c %s "$DOCROOT/$(curl_file "$1")" ;;
    local*) echo 0 ;;
    *) stat -c %s "$SQFS" ;;
  esac
}

secs_fmt() { local v=$1; if [[ $v == n/a ]]; then echo n/a; else fmt %.2f "$v"; fi; }
# rate_of BYTES SECONDS: MiB/s, or n/a.
rate_of() {
  if [[ $2 == n/a || $1 == 0 ]]; then echo n/a; else fmt %.0f "$(calc "$1 / 1048576 / $2")"; fi
}

print_table() {
  local rtt row work key s loads
  note ""
  note "Results: median seconds of $REPS cold (or warm) runs each, from the start of the mount to"
  note "the end of the work (mount s: the mount alone, median over all its runs); whole: the image file the"
  note "mount exposes read with dd bs=1M (s, and MiB/s of that file: the ext4 image for mivex-* and local,"
  note "the uncompressed squashfs image for mivex-sqfs-* and local-sqfs, the erofs image for mivex-erofs-*"
  note "and local-erofs, the gzip squashfs image for httpdirfs and rclone, the files themselves for curl);"
  note "link MiB/s: the compressed image's bytes over the seconds of the whole read, the rate"
  note "taken from the link; load: the median 1-minute load average at the start of the row's runs."
  printf '  %-7s %-20s %8s %8s %8s %8s %8s %11s %10s %6s\n' "rtt ms" row "mount s" "tar s" "find s" "rand s" \
    "whole s" "whole MiB/s" "link MiB/s" load
  for rtt in $ROUND_TRIPS; do
    for row in $CURL_ROWS $ROWS; do
      if [[ $row != curl-* ]] && ! row_wanted "$row"; then continue; fi
      loads=""
      printf '  %-7s %-20s %8s' "$rtt" "$row" "$(if [[ -z ${MOUNT_SECS[$row|$rtt]:-} ]]; then echo -; else
        secs_fmt "$(tr ' ' '\n' <<<"${MOUNT_SECS[$row|$rtt]}" | grep . | median)"; fi)"
      for work in "${WORKS[@]}"; do
        key="$row|$work|$rtt"
        if [[ $row == curl-* && $work != whole ]]; then printf ' %8s' -; continue; fi
        printf ' %8s' "$(secs_fmt "$(med "$key")")"
        loads+="$(med_load "$key") "
      done
      s=$(med "$row|whole|$rtt")
      printf ' %11s %10s %6s\n' "$(rate_of "$(file_bytes "$row")" "$s")" \
        "$(rate_of "$(link_bytes "$row")" "$s")" "$(tr ' ' '\n' <<<"$loads" | grep -v '^-$' | grep . | median)"
    done
  done
  for row in $MIVEX_KINDS; do
    [[ -z ${ROW_SKIP[mivex-$row]:-} ]] || note "  skipped mivex-$row and its kin: ${ROW_SKIP[mivex-$row]}"
  done
}

ratio() {
  local a=$1 b=$2
  if [[ $a == n/a || $b == n/a ]]; then echo n/a; else fmt %.2f "$(calc "$a / $b")"; fi
}

# ahead_of OURS THEIRS WORK RTT: how far OURS is ahead of THEIRS (>= 1: ahead): their seconds
# over ours, or for the whole read our link MiB/s over theirs.
ahead_of() {
  if [[ $3 == whole ]]; then
    ratio "$(rate_of "$(link_bytes "$1")" "$(med "$1|$3|$4")")" "$(rate_of "$(link_bytes "$2")" "$(med "$2|$3|$4")")"
  else
    ratio "$(med "$2|$3|$4")" "$(med "$1|$3|$4")"
  fi
}

# best_of WORK RTT ROW...: the row of those given with the least median seconds of WORK.
best_of() {
  local work=$1 rtt=$2 row best="" m bm=""
  for row in "${@:3}"; do
    m=$(med "$row|$work|$rtt")
    [[ $m != n/a ]] || continue
    if [[ -z $bm ]] || awk -v a="$m" -v b="$bm" 'BEGIN { exit !(a < b) }'; then best=$row bm=$m; fi
  done
  echo "${best:-none}"
}

print_targets() {
  local t=50 fs row work ahead ours pair kind cold_rows ours_best theirs_best
  note ""
  note "Against the targets at $t ms (n/a: not measured in this run), for each file system"
  note "mivexfuse's image holds:"
  for fs in $MIVEX_FS; do
    note "$fs image ($(mivex_row "$fs" '*'), floor $(local_row "$fs")):"
    target "prefetched tar / local tar" \
      "$(ratio "$(med "$(mivex_row "$fs" prefetch)|tar|$t")" "$(med "$(local_row "$fs")|tar|$t")")" "<=" 2
    # Both read the same compressed bytes: curl's seconds over those of the whole read through
    # the mount are the mount's rate over curl's.
    target "mivexfuse whole read rate / curl's, same file" \
      "$(ratio "$(med "$(curl_row "$fs")|whole|$t")" "$(med "$(mivex_row "$fs" cold)|whole|$t")")" ">=" 0.6
    # Cold against cold (each of mivexfuse's cold rows), warm against warm.
    for work in "${WORKS[@]}"; do
      for pair in cold:httpdirfs-cold cold:rclone-cold span:httpdirfs-cold span:rclone-cold \
        all:httpdirfs-cold all:rclone-cold warm:httpdirfs-warm warm:rclone-warm; do
        ours=$(mivex_row "$fs" "${pair%%:*}") row=${pair#*:}
        ahead=$(ahead_of "$ours" "$row" "$work" "$t")
        if [[ $work == whole ]]; then
          target "whole, link MiB/s: $ours / $row" "$ahead" ">=" 1
        else
          target "$work: $row s / $ours s" "$ahead" ">=" 1
        fi
      done
    done
    # The issue's line: mivexfuse's best cold row (any of its cold ways) against the better of
    # httpdirfs and rclone cold, and warm against warm, on each work.
    cold_rows=()
    for kind in cold span prefetch all; do cold_rows+=("$(mivex_row "$fs" "$kind")"); done
    for work in "${WORKS[@]}"; do
      for pair in cold warm; do
        if [[ $pair == cold ]]; then
          ours_best=$(best_of "$work" "$t" "${cold_rows[@]}")
        else
          ours_best=$(mivex_row "$fs" warm)
        fi
        theirs_best=$(best_of "$work" "$t" "httpdirfs-$pair" "rclone-$pair")
        target "ahead, $pair $work: $theirs_best / $ours_best" "$(ahead_of "$ours_best" "$theirs_best" "$work" "$t")" ">=" 1
      done
    done
  done
}

# compare.dat: one line per round trip; a column of median seconds per row and work.
write_results() {
  local rtt row work cols
  {
    echo "# mkmivex compare benchmark: median seconds of $REPS runs; - where not run or wrong"
    cols="rtt_ms"
    for work in "${WORKS[@]}"; do for row in $CURL_ROWS $ALL_ROWS; do cols+="\t$row $work"; done; done
    echo -e "# $cols"
    for rtt in $ROUND_TRIPS; do
      printf '%s' "$rtt"
      for work in "${WORKS[@]}"; do
        for row in $CURL_ROWS $ALL_ROWS; do printf '\t%s' "$(med "$row|$work|$rtt" | sed 's#^n/a$#-#')"; done
      done
      printf '\n'
    done
  } >"$RESULTS_DIR/compare.dat"
}

# A colour for each row: blues for mivexfuse on ext4, cyans on squashfs, purples on erofs.
row_colour() {
  local -A colours=([curl-mivex]="#228833" [curl-mivex-sqfs]="#44aa66" [curl-mivex-erofs]="#88cc88"
    [curl-sqfs]="#66bb66" [mivex-cold]="#0044aa" [mivex-span]="#7733cc" [mivex-prefetch]="#4488ff"
    [mivex-all]="#00aaaa" [mivex-warm]="#88bbff" [mivex-sqfs-cold]="#005f5f"
    [mivex-sqfs-span]="#008b8b" [mivex-sqfs-prefetch]="#00c0c0" [mivex-sqfs-all]="#2e8b57"
    [mivex-sqfs-warm]="#7fdfdf" [mivex-erofs-cold]="#660066" [mivex-erofs-span]="#993399"
    [mivex-erofs-prefetch]="#cc66cc" [mivex-erofs-all]="#aa4477" [mivex-erofs-warm]="#ee99ee"
    [httpdirfs-cold]="#cc7700" [httpdirfs-warm]="#ffaa44" [rclone-cold]="#aa0000"
    [rclone-warm]="#ff6666" [local]="#000000" [local-sqfs]="#555555" [local-erofs]="#999999")
  echo "${colours[$1]:-#000000}"
}

plot() {
  local dat=$RESULTS_DIR/compare.dat panel=0 work col i row
  local -a names
  read -ra names <<<"$CURL_ROWS $ALL_ROWS"
  local titles=([0]="tar cf - | wc -c of the tree" [1]="find" [2]="$RANDOM_FILES random files" [3]="whole image file, dd (mivexfuse, local: its file system image; httpdirfs, rclone: gzip squashfs)")
  have gnuplot || { note "gnuplot missing: no plot"; return 0; }
  mkdir -p "$(dirname "$PLOT_PNG")"
  {
    cat <<EOF
set terminal pngcairo size 1400,1200 font ",10"
set output "$PLOT_PNG"
set datafile separator "\t"
set datafile missing "-"
set logscale y
set grid xtics ytics mytics
set key below left Left reverse maxcols 4 font ",9"
set xlabel "round trip added between client and web server, ms"
set ylabel "seconds (median of $REPS)"
set xrange [-3:55]
set multiplot layout 2,2 title "mivexfuse, httpdirfs, rclone and a local file on the same $(fmt %.0f "$(calc "$TREE_BYTES / 1e6")") MB tree, cold and warm"
EOF
    for work in "${WORKS[@]}"; do
      printf 'set title "%s"\nplot ' "${titles[$panel]}"
      local first=1
      for i in "${!names[@]}"; do
        row=${names[$i]}
        [[ $row == curl-* && $work != whole ]] && continue
        col=$((2 + panel * ${#names[@]} + i))
        ((first)) || printf ', \\\n     '
        first=0
        printf '"%s" using 1:%d title "%s" with linespoints lw 2 pt %d lc rgb "%s"' "$dat" "$col" "$row" $((i + 4)) "$(row_colour "$row")"
      done
      printf '\n'
      panel=$((panel + 1))
    done
    echo "unset multiplot"
  } >"$CMP_DIR/plot.gp"
  gnuplot "$CMP_DIR/plot.gp" 2>>"$SERVERS_LOG" && note "Plot: $PLOT_PNG"
}

# --- main -------------------------------------------------------------------------------

WORK="" WEB_PID="" FUSE_DIR=""
on_exit() {
  close_row 2>/dev/null || true
  stop_all
  [[ -z $WORK ]] || rm -rf --one-file-system "$WORK"
}

main() {
  ensure_tools
  mkdir -p "$CMP_DIR" "$RESULTS_DIR"
  rm -rf "$CMP_DIR/stats"
  mkdir -p "$CMP_DIR/stats"
  : >"$SERVERS_LOG"
  WORK=$(mktemp -d "$CMP_DIR/run.XXXXXX")
  trap on_exit EXIT
  trap 'exit 130' INT TERM
  exec > >(tee "$RESULTS_DIR/compare.txt") 2>&1
  note "mkmivex compare benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  ((CAN_DROP)) || die "cannot write /proc/sys/vm/drop_caches: cold runs need it (run as root)"
  check_rows
  make_tree
  make_images
  make_sums
  machine_lines
  note "Tools: mivexfuse $MIVEXFUSE ($(describe_build "$MIVEXFUSE")); $(httpdirfs --version 2>&1 | head -1);" \
    "$(rclone version | head -1); $(squashfuse --version 2>&1 | head -1 || true); $(/usr/sbin/lighttpd -v | head -1)"
  note "Settings: ROUND_TRIPS=\"$ROUND_TRIPS\" REPS=$REPS TREE_MB=$TREE_MB RANDOM_FILES=$RANDOM_FILES" \
    "OTHER_FS=$OTHER_FS MIVEX_FS=\"$MIVEX_FS\" SQFS_BLOCK=$SQFS_BLOCK ROWS=\"$ROWS\""
  note "httpdirfs and rclone expose image.sqfs, read by $(if [[ $OTHER_FS == loop ]]; then
    echo "the kernel's squashfs on a loop device"; else echo squashfuse; fi)."
  start_lighttpd "$DOCROOT" "$WORK" image.sqfs 'server.modules += ("mod_dirlisting")
dir-listing.activate = "enable"'
  WEB_PID=${PIDS[-1]}
  local fs
  for fs in $MIVEX_FS; do
    row_wanted "$(mivex_row "$fs" prefetch)" || continue
    start_proxy "$PROXY" "$WORK" 0
    URL=http://127.0.0.1:$PROXY_PORT
    record_trace "$fs"
    stop_all "$WEB_PID"
  done
  local rtt
  for rtt in $ROUND_TRIPS; do run_round_trip "$rtt"; done
  print_table
  print_targets
  write_results
  plot
  note "Load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  note "Results written to $RESULTS_DIR/ (compare.txt, compare.dat)."
  ((WRONG_RUNS == 0)) || die "some runs failed or read wrong bytes: none of them was counted"
}

main "$@"
