#!/usr/bin/env bash
# bench/serve.sh: speed of reading an image as the uncompressed device it holds, served
# over NBD by nbdkit with the mivex filter and mounted with mivexfuse, against the servers
# a user would otherwise pick for a compressed read-only disk image, all on the benchmark
# ISO image of bench/run.sh in one run.
#
# Usage (Debian 12, as root: it installs missing packages, mounts FUSE file systems and
# drops the page cache):
#     bench/serve.sh
# Settings, all optional, as environment variables:
#     RUNTIME=20         seconds each fio run is timed (after RAMP seconds untimed)
#     RAMP=2             seconds each fio run runs before its timing starts
#     RAND_JOBS=4        random 4 KiB reads: fio jobs (one NBD connection each) ...
#     RAND_DEPTH=16      ... and requests in flight per job
#     SEQ_JOBS=1         sequential 1 MiB reads: fio jobs (each its own share of the device) ...
#     SEQ_DEPTH=4        ... and requests in flight per job
#     BENCH_DIR=/tmp/mkmivex-bench   where the ISO and the converted images are cached
#     ISO_MB=800         wanted ISO size in MB (10^6 bytes); the ISO is reused while it exists
#     BUILD_DIR=path     CMake build tree of the programs (default: build/, built in Release
#                        for what is missing)
#     MKMIVEX=path       mkmivex binary that makes the image (default: BUILD_DIR/mkmivex)
#     MIVEXFUSE=path     mivexfuse binary (default: BUILD_DIR/mivexfuse)
#     MIVEX_FILTER=path  the nbdkit filter (default: nbdkit-mivex-filter.so in BUILD_DIR)
#     MIVEX_CACHE=SIZE   passed to the filter as mivex-cache=SIZE (default: its own default)
#     MIVEX_MANIFEST=1   the filter checks every block against the image's manifest, made
#                        beside the image by BUILD_DIR/unmivex --make-manifest and passed as
#                        mivex-manifest= (unsigned: a signature costs nothing per block)
#     STRICT=1           exit with status 1 when a target is missed (else only a wrong device does)
#     ROWS_MATCHING=RE   only the rows whose name matches the extended regular expression RE
#                        (the others are skipped), e.g. 'mivex' to compare two builds of the
#                        filter run after run
#     RESULTS_DIR=path   where serve.txt and serve.dat go (default: bench/results)
#     PLOT_PNG=path      the plot (default: doc/serve.png)
#
# What it does: installs what is missing, builds the ISO (once, as bench/run.sh does), makes
# from it the image (mkmivex, 64 KiB blocks), a compressed qcow2 (qemu-img convert -c, zlib
# clusters of 64 KiB) and an xz file of 64 KiB blocks (xz --block-size=65536), then serves
# each over a unix socket and reads it whole once, comparing every byte with the ISO, before
# anything is timed. Then fio (its nbd engine, a userspace NBD client) reads each server's
# device: random 4 KiB reads and sequential 1 MiB reads, time-based. The FUSE rows read the
# file MOUNTPOINT/image with the same fio jobs (libaio, O_DIRECT). It prints reads/s and MiB/s
# per row with ratios to qemu-nbd, the targets as PASS/FAIL, writes serve.txt and serve.dat
# to bench/results/ and, with gnuplot, a plot to doc/serve.png.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# BENCH_DIR, ISO_MB, ISO and the shared helpers.
source "$REPO/bench/common.sh"
RUNTIME=${RUNTIME:-20}
RAMP=${RAMP:-2}
RAND_JOBS=${RAND_JOBS:-4}
RAND_DEPTH=${RAND_DEPTH:-16}
SEQ_JOBS=${SEQ_JOBS:-1}
SEQ_DEPTH=${SEQ_DEPTH:-4}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
MKMIVEX=${MKMIVEX:-}
MIVEXFUSE=${MIVEXFUSE:-}
MIVEX_FILTER=${MIVEX_FILTER:-}
MIVEX_CACHE=${MIVEX_CACHE:-}
MIVEX_MANIFEST=${MIVEX_MANIFEST:-}
STRICT=${STRICT:-0}
ROWS_MATCHING=${ROWS_MATCHING:-}
RESULTS_DIR=${RESULTS_DIR:-$REPO/bench/results}
PLOT_PNG=${PLOT_PNG:-$REPO/doc/serve.png}
N=$(nproc)
IMAGES=$BENCH_DIR/serve          # the converted images, cached while newer than the ISO
IMAGE=$IMAGES/bench.mivex
QCOW2=$IMAGES/bench.qcow2
XZ=$IMAGES/bench.iso.xz
SERVERS_LOG=$BENCH_DIR/serve-servers.log   # what the servers and mounts print
FIO_LOG=$BENCH_DIR/serve-fio.log           # what fio prints

# The rows, in the order of the table.
R_MIVEX="nbdkit --filter=mivex file"
R_QEMU="qemu-nbd (qcow2, zlib)"
R_XZ="nbdkit --filter=xz file"
R_FILE="nbdkit file (raw ISO)"
F_MIVEX="mivexfuse"
F_NBD_MIVEX="nbdfuse, nbdkit --filter=mivex"
F_NBD_FILE="nbdfuse, nbdkit file (raw ISO)"
ROWS=("$R_MIVEX" "$R_QEMU" "$R_XZ" "$R_FILE" "$F_MIVEX" "$F_NBD_MIVEX" "$F_NBD_FILE")

# Per row: STATUS (ok, or why not), and per "row|random" and "row|seq": reads/s and KiB/s.
declare -A STATUS IOPS KIBS

# --- 1. tools ---------------------------------------------------------------------------

ensure_tools() {
  local need=()
  # fio, the servers and NBD clients, FUSE, the converters, the plot; then what the
  # programs measured need to be built.
  mapfile -t need < <(missing_packages fio nbdkit libnbd-bin qemu-utils xz-utils fuse3 \
    xorriso gnuplot-nox cmake g++ pkg-config zlib1g-dev libdeflate-dev libfuse3-dev nbdkit-plugin-dev)
  install_packages "${need[@]}"
  [[ -e $(nbdkit --dump-config | sed -n 's/^filterdir=//p')/nbdkit-xz-filter.so ]] ||
    die "nbdkit has no xz filter"
}

# --- 2. the programs --------------------------------------------------------------------

# Builds the targets given in BUILD_DIR, which is configured already.
build_targets() {
  note "Building $* in $BUILD_DIR; log in $BENCH_DIR/build.log ..."
  cmake --build "$BUILD_DIR" -j "$N" --target "$@" >>"$BENCH_DIR/build.log" 2>&1
}

find_filter() { find "$BUILD_DIR" -name nbdkit-mivex-filter.so -print -quit 2>/dev/null || true; }

# Sets MKMIVEX, MIVEXFUSE and MIVEX_FILTER to what can be run, or each to "" with
# its *_WHY saying why not. What is not given and not built yet is built, if the
# build tree knows a target for it.
find_programs() {
  local given_mk=$MKMIVEX given_fuse=$MIVEXFUSE given_filter=$MIVEX_FILTER targets=() known
  : >"$BENCH_DIR/build.log"
  MKMIVEX=${MKMIVEX:-$BUILD_DIR/mkmivex}
  MIVEXFUSE=${MIVEXFUSE:-$BUILD_DIR/mivexfuse}
  [[ -n $MIVEX_FILTER ]] || MIVEX_FILTER=$(find_filter)
  if [[ -z $given_mk && ! -x $MKMIVEX ]] || [[ -z $given_fuse && ! -x $MIVEXFUSE ]] ||
    [[ -z $given_filter && -z $MIVEX_FILTER ]]; then
    # A new build tree is configured for Release; one that exists is built as it is.
    [[ -f $BUILD_DIR/CMakeCache.txt ]] ||
      cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >>"$BENCH_DIR/build.log" 2>&1 || true
    known=$(cmake --build "$BUILD_DIR" --target help 2>/dev/null | sed -n 's/^\.\.\. //p')
    [[ -n $given_mk || -x $MKMIVEX ]] || targets+=(mkmivex)
    [[ -n $given_fuse || -x $MIVEXFUSE ]] || targets+=(mivexfuse)
    if [[ -z $given_filter && -z $MIVEX_FILTER ]]; then
      mapfile -t -O "${#targets[@]}" targets < <(grep -x '.*mivex.*filter.*' <<<"$known" || true)
    fi
    local t wanted=()
    for t in "${targets[@]}"; do grep -qx "$t" <<<"$known" && wanted+=("$t"); done
    ((${#wanted[@]} == 0)) || build_targets "${wanted[@]}" || note "The build failed (see $BENCH_DIR/build.log)."
    [[ -n $given_filter ]] || MIVEX_FILTER=$(find_filter)
  fi
  MKMIVEX_WHY="" MIVEXFUSE_WHY="" MIVEX_FILTER_WHY=""
  [[ -x $MKMIVEX ]] || { MKMIVEX_WHY="no mkmivex ($MKMIVEX missing)"; MKMIVEX=""; }
  [[ -x $MIVEXFUSE ]] || { MIVEXFUSE_WHY="no mivexfuse ($MIVEXFUSE missing)"; MIVEXFUSE=""; }
  if [[ -z $MIVEX_FILTER || ! -f $MIVEX_FILTER ]]; then
    MIVEX_FILTER_WHY="no nbdkit-mivex-filter.so (${MIVEX_FILTER:-none in $BUILD_DIR})"
    MIVEX_FILTER=""
  fi
  # Without mkmivex there is no image for the other two.
  if [[ -z $MKMIVEX ]]; then
    [[ -z $MIVEXFUSE ]] || { MIVEXFUSE_WHY=$MKMIVEX_WHY; MIVEXFUSE=""; }
    [[ -z $MIVEX_FILTER ]] || { MIVEX_FILTER_WHY=$MKMIVEX_WHY; MIVEX_FILTER=""; }
  fi
}

program_line() {
  if [[ -n $2 ]]; then note "$1: $2 ($(describe_build "$2"))"; else note "$1: NOT AVAILABLE: $3; its rows are skipped"; fi
}

machine_info() {
  machine_lines
  note "Tools: $(fio --version); nbdkit $(nbdkit --version | cut -d' ' -f2); $(qemu-nbd --version | head -1);" \
    "$(nbdfuse --version | head -1); $(xz --version | head -1)"
  program_line mkmivex "$MKMIVEX" "$MKMIVEX_WHY"
  program_line mivexfuse "$MIVEXFUSE" "$MIVEXFUSE_WHY"
  program_line "mivex filter" "$MIVEX_FILTER" "$MIVEX_FILTER_WHY"
}

# --- 3. the images ----------------------------------------------------------------------

# fresh FILE: is FILE there and newer than the ISO?
fresh() { [[ -s $1 && $1 -nt $ISO ]]; }

make_images() {
  mkdir -p "$IMAGES"
  note ""
  note "Images of the ISO (qcow2 and xz are cached in $IMAGES while newer than the ISO):"
  if [[ -n $MKMIVEX ]]; then
    # Made anew every run, by the mkmivex measured; it takes seconds.
    "$MKMIVEX" -b 65536 "$ISO" "$IMAGE.part" >"$BENCH_DIR/serve-mkmivex.log" 2>&1 ||
      die "mkmivex failed, see $BENCH_DIR/serve-mkmivex.log"
    mv "$IMAGE.part" "$IMAGE"
    image_line "mkmivex -b 65536" "$IMAGE"
  fi
  if [[ -n $MIVEX_MANIFEST && -n $MKMIVEX ]]; then
    "$BUILD_DIR/unmivex" --make-manifest "$IMAGE.manifest" "$IMAGE" ||
      die "unmivex --make-manifest failed"
    image_line "unmivex --make-manifest" "$IMAGE.manifest"
  fi
  if ! fresh "$QCOW2"; then
    qemu-img convert -c -O qcow2 -o cluster_size=65536,compression_type=zlib "$ISO" "$QCOW2.part" ||
      die "qemu-img convert failed"
    mv "$QCOW2.part" "$QCOW2"
  fi
  image_line "qemu-img convert -c -O qcow2 -o cluster_size=65536" "$QCOW2"
  if ! fresh "$XZ"; then
    xz -T "$N" -6 --block-size=65536 -c "$ISO" >"$XZ.part" || die "xz failed"
    mv "$XZ.part" "$XZ"
  fi
  image_line "xz -T $N -6 --block-size=65536" "$XZ"
}

image_line() {
  local bytes
  bytes=$(stat -c %s "$2")
  printf '  %-52s %8.1f MB  %5.1f%% of the ISO  %s\n' "$1" "$(calc "$bytes / 1e6")" \
    "$(calc "100 * $bytes / $ISO_BYTES")" "$2"
}

# --- 4. servers and mounts --------------------------------------------------------------

# start_server ROW: starts the NBD server of ROW on a new unix socket; sets URI and SERVER_PID.
start_server() {
  local row=$1 sock pidfile cache=() manifest=()
  SERIAL=$((SERIAL + 1))
  sock=$WORK/nbd$SERIAL.sock pidfile=$WORK/nbd$SERIAL.pid
  URI="nbd+unix:///?socket=$sock"
  [[ -z $MIVEX_CACHE ]] || cache=("mivex-cache=$MIVEX_CACHE")
  [[ -z $MIVEX_MANIFEST ]] || manifest=("mivex-manifest=$IMAGE.manifest")
  printf '\n### %s\n' "$row" >>"$SERVERS_LOG"
  case $row in
    "$R_QEMU")
      # Read-only, any number of clients (fio opens one connection per job), the default
      # cache (writeback: the qcow2 file is read through the page cache) and aio=threads.
      qemu-nbd --read-only --persistent --shared=0 --format=qcow2 --socket="$sock" \
        --pid-file="$pidfile" "$QCOW2" >>"$SERVERS_LOG" 2>&1 &
      ;;
    "$R_MIVEX" | "$F_NBD_MIVEX")
      nbdkit_bg "$sock" "$pidfile" --filter="$MIVEX_FILTER" file "$IMAGE" "${cache[@]}" \
        "${manifest[@]}" ;;
    "$R_XZ") nbdkit_bg "$sock" "$pidfile" --filter=xz file "$XZ" ;;
    "$R_FILE" | "$F_NBD_FILE") nbdkit_bg "$sock" "$pidfile" file "$ISO" ;;
    *) die "start_server: no server for $row" ;;
  esac
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_ready "$pidfile" "$SERVER_PID" "the server"
}

# mount_fuse ROW: mounts ROW's FUSE file on a new mount point; sets FILE (the file to read).
# The nbdfuse rows mount the device of a server started here.
mount_fuse() {
  local row=$1 mnt pidfile
  SERIAL=$((SERIAL + 1))
  mnt=$WORK/mnt$SERIAL
  mkdir -p "$mnt"
  FILE=$mnt/image FUSE_PID=""
  printf '\n### %s\n' "$row" >>"$SERVERS_LOG"
  if [[ $row == "$F_MIVEX" ]]; then
    # mivexfuse goes into the background once the file system is mounted.
    if ! "$MIVEXFUSE" "$IMAGE" "$mnt" >>"$SERVERS_LOG" 2>&1; then
      FAILURE="mivexfuse failed (see $SERVERS_LOG)"
      return 1
    fi
    MOUNTS+=("$mnt")
  else
    start_server "$row" || return 1
    pidfile=$WORK/fuse$SERIAL.pid
    nbdfuse --readonly --pidfile "$pidfile" "$FILE" "$URI" >>"$SERVERS_LOG" 2>&1 &
    FUSE_PID=$!
    PIDS+=("$FUSE_PID")
    MOUNTS+=("$mnt")
    wait_ready "$pidfile" "$FUSE_PID" nbdfuse || return 1
  fi
  mountpoint -q "$mnt" || { FAILURE="nothing is mounted on $mnt"; return 1; }
}

is_fuse_row() { [[ $1 == "$F_MIVEX" || $1 == "$F_NBD_MIVEX" || $1 == "$F_NBD_FILE" ]]; }

# Why ROW cannot run here, or nothing.
unavailable() {
  if [[ -n $ROWS_MATCHING ]] && ! grep -Eq -- "$ROWS_MATCHING" <<<"$1"; then
    echo "not selected (ROWS_MATCHING=$ROWS_MATCHING)"
  fi
  case $1 in
    "$R_MIVEX") echo "$MIVEX_FILTER_WHY" ;;
    "$F_MIVEX") echo "$MIVEXFUSE_WHY" ;;
    "$F_NBD_MIVEX") echo "$MIVEX_FILTER_WHY" ;;
    *) echo "" ;;
  esac
  if is_fuse_row "$1" && [[ ! -c /dev/fuse ]]; then echo "no /dev/fuse"; fi
}

# open_row ROW: serves or mounts ROW's device; sets DEV_ARGS (fio's arguments naming the
# device) and SOURCE (the file the server reads).
open_row() {
  local row=$1
  case $row in
    "$R_MIVEX" | "$F_MIVEX" | "$F_NBD_MIVEX") SOURCE=$IMAGE ;;
    "$R_QEMU") SOURCE=$QCOW2 ;;
    "$R_XZ") SOURCE=$XZ ;;
    *) SOURCE=$ISO ;;
  esac
  if is_fuse_row "$row"; then
    mount_fuse "$row" || return 1
    DEV_ARGS=(--ioengine=libaio --direct=1 --filename="$FILE")
  else
    start_server "$row" || return 1
    DEV_ARGS=(--ioengine=nbd --uri="$URI")
  fi
}

# --- 5. correctness ---------------------------------------------------------------------

# Writes the bytes of ROW's device, read whole: with nbdcopy from a server, with cat from a
# FUSE file.
read_device() {
  if is_fuse_row "$1"; then cat "$FILE"; else nbdcopy "$URI" -; fi 2>>"$SERVERS_LOG"
}

# Compares the device of ROW with the ISO; the device may be longer by a zero tail shorter
# than one 64 KiB block (the image holds whole blocks).
CHECKS_FAILED=0
check_row() {
  local row=$1 size tail
  if ! open_row "$row"; then
    STATUS[$row]="FAILED: $FAILURE"
    note "  FAILED  $row: $FAILURE"
    stop_all
    return 0
  fi
  if is_fuse_row "$row"; then size=$(stat -c %s "$FILE"); else size=$(nbdinfo --size "$URI"); fi
  tail=$((size - ISO_BYTES))
  if ((tail < 0 || tail >= 65536)); then
    STATUS[$row]="WRONG: the device has $size bytes, the ISO $ISO_BYTES"
  elif read_device "$row" | cmp -s - <(cat "$ISO"; head -c "$tail" /dev/zero); then
    STATUS[$row]=ok
  else
    STATUS[$row]="WRONG: its bytes differ from the ISO's"
  fi
  stop_all
  if ok "$row"; then
    note "  ok      $row: $size bytes, the ISO's$( ((tail == 0)) || echo " and $tail zero bytes")"
  else
    note "  ${STATUS[$row]%%:*}   $row: ${STATUS[$row]#*: }"
    [[ ${STATUS[$row]} != WRONG* ]] || CHECKS_FAILED=1
  fi
}

check_all() {
  local row why
  note ""
  note "Correctness: every device read whole once and compared with the ISO, before any timing:"
  for row in "${ROWS[@]}"; do
    why=$(unavailable "$row")
    if [[ -n $why ]]; then
      STATUS[$row]="SKIPPED: ${why%%$'\n'*}"
      note "  skip    $row: ${why%%$'\n'*}"
      continue
    fi
    check_row "$row"
  done
}

# --- 6. measuring -----------------------------------------------------------------------

# fio_run ROW KIND: one time-based fio run of KIND (random or seq) on ROW's device; records
# reads/s and KiB/s, or the failure in STATUS.
fio_run() {
  local row=$1 kind=$2 size
  local -a job
  if [[ $kind == random ]]; then
    job=(--rw=randread --bs=4k --numjobs="$RAND_JOBS" --iodepth="$RAND_DEPTH" --norandommap --randrepeat=0)
  else
    job=(--rw=read --bs=1M --numjobs="$SEQ_JOBS" --iodepth="$SEQ_DEPTH")
    if ((SEQ_JOBS > 1)); then
      # Each job reads its own share of the device, over and over.
      if is_fuse_row "$row"; then size=$(stat -c %s "$FILE"); else size=$(nbdinfo --size "$URI"); fi
      size=$((size / SEQ_JOBS / 1048576 * 1048576))
      job+=(--size="$size" --offset_increment="$size")
    fi
  fi
  if ! fio_measure "$row, $kind" --name="$kind" "${DEV_ARGS[@]}" "${job[@]}" --time_based \
    --runtime="$RUNTIME" --ramp_time="$RAMP"; then
    STATUS[$row]="FAILED: fio $kind (see $FIO_LOG)"
    return 0
  fi
  KIBS[$row|$kind]=$FIO_KIBS
  IOPS[$row|$kind]=$FIO_IOPS
}

# measure_row ROW: random then sequential reads, each on a freshly started server (or
# mount), so that neither run finds the other's blocks in a cache.
measure_row() {
  local row=$1 kind
  for kind in random seq; do
    ok "$row" || return 0
    if ! open_row "$row"; then
      STATUS[$row]="FAILED: $FAILURE"
      stop_all
      return 0
    fi
    # The FUSE file is read with O_DIRECT, so its pages are never cached; the page cache is
    # dropped anyway, and then every server finds its source file in the page cache.
    if is_fuse_row "$row"; then drop_caches; fi
    cat "$SOURCE" >/dev/null
    fio_run "$row" "$kind"
    stop_all
  done
  if ok "$row"; then
    printf '  %-34s %10d reads/s %9.1f MiB/s   %10d reads/s %9.1f MiB/s\n' "$row" \
      "${IOPS[$row|random]}" "$(calc "${KIBS[$row|random]} / 1024")" \
      "${IOPS[$row|seq]}" "$(calc "${KIBS[$row|seq]} / 1024")"
  else
    printf '  %-34s %s\n' "$row" "${STATUS[$row]}"
  fi
}

run_all() {
  local row
  note ""
  note "Timing: fio $(fio --version | sed 's/^fio-//'), every run time-based: $RAMP s untimed, then $RUNTIME s timed."
  note "  random:     4 KiB random reads, $RAND_JOBS jobs x $RAND_DEPTH requests in flight"
  note "  sequential: 1 MiB reads in order, $SEQ_JOBS job(s) x $SEQ_DEPTH requests in flight"
  note "NBD rows: fio's nbd engine (libnbd, one connection per job) on a unix socket; no kernel page"
  note "cache lies between fio and the server. FUSE rows: the same jobs with ioengine=libaio and"
  note "direct=1 (O_DIRECT) on MOUNTPOINT/image, so every read reaches the FUSE program; the page cache"
  note "is dropped before each FUSE run$( ((CAN_DROP)) || echo " (NOT POSSIBLE HERE: not root)")."
  note "Each server reads its source file (the image, the qcow2, the xz file, the raw ISO) from the"
  note "page cache: it is read once before each run. So the raw ISO row (the ceiling) measures nbdkit"
  note "serving the ISO from the page cache; the other rows measure decompression, not the disk."
  note "Every run starts a fresh server (and mount); servers, mivexfuse and nbdfuse (4 connections"
  note "where the server allows multi-conn) run with their defaults$([[ -z $MIVEX_CACHE ]] ||
    echo ", but the filter with mivex-cache=$MIVEX_CACHE")$([[ -z $MIVEX_MANIFEST ]] ||
    echo "; the filter checks every block against the image's manifest (mivex-manifest=)")."
  note "Runs (stderr and terse output of fio in $FIO_LOG):"
  printf '  %-34s %27s   %27s\n' "" "random 4 KiB" "sequential 1 MiB"
  for row in "${ROWS[@]}"; do
    if ok "$row"; then measure_row "$row"; else printf '  %-34s %s\n' "$row" "${STATUS[$row]}"; fi
  done
}

# --- 7. report --------------------------------------------------------------------------

ok() { [[ ${STATUS[$1]:-} == ok ]]; }

# The reads/s (random) or MiB/s (seq) of a row divided by qemu-nbd's, or "n/a".
ratio() {
  local row=$1 kind=$2 base=$R_QEMU
  if ok "$row" && ok "$base"; then
    if [[ $kind == random ]]; then
      fmt %.2f "$(calc "${IOPS[$row|random]} / ${IOPS[$base|random]}")"
    else
      fmt %.2f "$(calc "${KIBS[$row|seq]} / ${KIBS[$base|seq]}")"
    fi
  else
    echo n/a
  fi
}

mibs() { if ok "$1"; then fmt %.1f "$(calc "${KIBS[$1|$2]} / 1024")"; else echo n/a; fi; }

print_table() {
  local row
  note ""
  note "Results ($(fmt %.1f "$ISO_MBF") MB ISO, 64 KiB blocks; one $RUNTIME s run each; x qemu-nbd = ratio to the"
  note "qemu-nbd row: of reads/s for random reads, of MiB/s for sequential reads):"
  printf '%-34s %29s   %29s\n' "" "random 4 KiB reads" "sequential 1 MiB reads"
  printf '%-34s %10s %9s %8s   %10s %9s %8s\n' "server" "reads/s" "MiB/s" "x qemu" "reads/s" "MiB/s" "x qemu"
  for row in "${ROWS[@]}"; do
    if ok "$row"; then
      printf '%-34s %10d %9.1f %8s   %10d %9.1f %8s\n' "$row" \
        "${IOPS[$row|random]}" "$(mibs "$row" random)" "$(ratio "$row" random)" \
        "${IOPS[$row|seq]}" "$(mibs "$row" seq)" "$(ratio "$row" seq)"
    else
      printf '%-34s %s\n' "$row" "${STATUS[$row]}"
    fi
  done
}

print_targets() {
  local seq=n/a
  ok "$R_MIVEX" && seq=$(mibs "$R_MIVEX" seq)
  note ""
  note "Targets (the filter at its default cache$([[ -z $MIVEX_CACHE ]] || echo ": NOT SO, mivex-cache=$MIVEX_CACHE"), from this run):"
  target "random reads/s, filter / qemu-nbd" "$(ratio "$R_MIVEX" random)" ">=" 2
  target "sequential MiB/s, filter / qemu-nbd" "$(ratio "$R_MIVEX" seq)" ">=" 2
  target "sequential MiB/s, filter" "$seq" ">=" 1024
  # Targets that could not be judged are not met.
  ok "$R_MIVEX" || { TARGETS_FAILED=1; note "  The filter's row did not run: its targets count as missed."; }
  if ok "$F_MIVEX" && ok "$F_NBD_MIVEX"; then
    note "  For reading the above: mivexfuse / (nbdfuse over the filter) = $(fmt %.2f \
      "$(calc "${IOPS[$F_MIVEX|random]} / ${IOPS[$F_NBD_MIVEX|random]}")") for random reads/s," \
      "$(fmt %.2f "$(calc "${KIBS[$F_MIVEX|seq]} / ${KIBS[$F_NBD_MIVEX|seq]}")") for sequential MiB/s."
  fi
}

write_results() {
  local row
  {
    echo "# mkmivex serving benchmark on $(basename "$ISO") ($ISO_BYTES bytes), $N processors, one $RUNTIME s fio run each"
    echo "# label<TAB>random_reads_per_s<TAB>random_MiB_per_s<TAB>seq_reads_per_s<TAB>seq_MiB_per_s (- where the row did not run)"
    for row in "${ROWS[@]}"; do
      if ok "$row"; then
        printf '%s\t%d\t%.1f\t%d\t%.1f\n' "$row" "${IOPS[$row|random]}" "$(mibs "$row" random)" \
          "${IOPS[$row|seq]}" "$(mibs "$row" seq)"
      else
        printf '%s\t-\t-\t-\t-\n' "$row"
      fi
    done
  } >"$RESULTS_DIR/serve.dat"
}

plot() {
  local dat=$RESULTS_DIR/serve.dat rand_goal="" seq_goal=""
  have gnuplot || { note "gnuplot missing: no plot"; return 0; }
  if ok "$R_QEMU"; then
    rand_goal="2 * ${IOPS[$R_QEMU|random]} / 1000.0"
    seq_goal="2 * ${KIBS[$R_QEMU|seq]} / 1024.0"
  fi
  mkdir -p "$(dirname "$PLOT_PNG")"
  # Our rows in blue, the others in grey; bars labelled with their figures.
  gnuplot <<EOF
set terminal pngcairo size 1300,640 font ",10"
set output "$PLOT_PNG"
set datafile separator "\t"
set datafile missing "-"
colour(label) = strstrt(label, "mivex") ? 0x0044aa : 0x999999
set style fill solid 0.85 border -1
set boxwidth 0.7
set grid ytics
set key above
set xtics rotate by 25 right nomirror
set yrange [0:*]
set offsets 0.6, 0.6, graph 0.08, 0
set lmargin 14
set bmargin 8
set multiplot layout 1,2 title "Reading the uncompressed device of a $(fmt %.0f "$ISO_MBF") MB ISO image ($N processors, fio, $RUNTIME s a run)"
set title "random 4 KiB reads ($RAND_JOBS jobs x $RAND_DEPTH in flight)"
set ylabel "thousand reads/s"
plot "$dat" using 0:(\$2 / 1000):(colour(strcol(1))):xtic(1) notitle with boxes lc rgb variable, \
     "" using 0:(\$2 / 1000):(sprintf("%.1f", \$2 / 1000)) notitle with labels offset 0,0.8$(
  [[ -z $rand_goal ]] || echo ", \\
     $rand_goal title 'target: 2 x qemu-nbd' with lines dashtype 2 lc rgb '#cc0000'")
set title "sequential 1 MiB reads ($SEQ_JOBS job x $SEQ_DEPTH in flight)"
set ylabel "MiB/s"
plot "$dat" using 0:5:(colour(strcol(1))):xtic(1) notitle with boxes lc rgb variable, \
     "" using 0:5:(sprintf("%.0f", \$5)) notitle with labels offset 0,0.8, \
     1024 title 'target: 1 GiB/s' with lines dashtype 3 lw 2 lc rgb '#444444'$(
  [[ -z $seq_goal ]] || echo ", \\
     $seq_goal title 'target: 2 x qemu-nbd' with lines dashtype 2 lc rgb '#cc0000'")
unset multiplot
EOF
  note "Plot: $PLOT_PNG"
}

# --- main -------------------------------------------------------------------------------

WORK=""
on_exit() {
  stop_all
  # Never into a mount point that could not be unmounted.
  [[ -z $WORK ]] || rm -rf --one-file-system "$WORK"
}

main() {
  ensure_tools
  mkdir -p "$BENCH_DIR" "$RESULTS_DIR"
  : >"$SERVERS_LOG"
  : >"$FIO_LOG"
  WORK=$(mktemp -d "$BENCH_DIR/serve-run.XXXXXX")   # sockets, pid files and mount points of this run
  trap on_exit EXIT
  trap 'exit 130' INT TERM
  exec > >(tee "$RESULTS_DIR/serve.txt") 2>&1
  note "mkmivex serving benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  find_programs
  make_iso
  machine_info
  make_images
  check_all
  run_all
  print_table
  print_targets
  write_results
  plot
  note "Load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  note "Results written to $RESULTS_DIR/ (serve.txt, serve.dat)."
  ((CHECKS_FAILED == 0)) || die "some devices were wrong (see the checks above)"
  ((STRICT == 0 || TARGETS_FAILED == 0)) || die "some targets were missed (STRICT=1)"
}

main "$@"
