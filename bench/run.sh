#!/usr/bin/env bash
# bench/run.sh: speed and memory of mkmivex (and unmivex) against the tools a
# user would otherwise pick, all on one real ISO 9660 image in one run.
#
# Usage (Debian 12, as root so that missing packages can be installed):
#     bench/run.sh
# Settings, all optional, as environment variables:
#     REPS=5             timed repetitions per command (plus one untimed warm-up run)
#     BENCH_DIR=/tmp/mkmivex-bench   where the ISO is cached and outputs go (outside the repo)
#     ISO_MB=800         wanted ISO size in MB (10^6 bytes); the ISO is reused while it exists
#     MKMIVEX=path       mkmivex binary to measure (default: build/mkmivex, built in Release if missing)
#     UNMIVEX=path       unmivex binary (default: unmivex next to mkmivex; rows skipped if missing)
#     BUILD_DIR=path     CMake build tree used when mkmivex has to be built (default: build/)
#     WORKERS="1 2 4 8"  worker counts of the scaling table; N (the processors available) is added
#     STRICT=1           exit with status 1 when a target is missed (else only a wrong output does)
#     KEEP=1             keep the big outputs in BENCH_DIR instead of removing them at the end
#     RESULTS_DIR=path   where run.txt, results.dat, scaling.dat and compressors.dat go
#                        (default: bench/results)
#     PLOT_PNG=path      the plot of throughput against workers (default: doc/scaling.png)
#     COMPRESSORS_PNG=path  the plot of size against time (default: doc/compressors.png)
#     ZOPFLI_MB=100      pigz -i -11 (zopfli) runs on a sample of this many MB spread over the
#                        ISO, its times and size scaled up to the whole ISO; 0 or at least
#                        the ISO's size runs it on the whole ISO
#     ZOPFLI_REPS=1      timed runs of pigz -i -11, without a warm-up run
#
# What it does: installs what is missing, builds (once) an ~800 MB ISO image of system
# directories with xorriso, compiles bench/compress_loop.c (a plain one-thread loop of
# compress2 calls: the baseline), then times each command REPS times under /usr/bin/time -v
# after one warm-up run, so that every timed run reads its input from the page cache.
# It prints the median wall time, MB/s (input MB per second), peak RSS, and ratios to the
# mkmivex default run; a scaling table over worker counts; the targets as PASS/FAIL; and
# checks that the outputs are right (mkmivex's image byte for byte against compress_loop's).
# A second table sets the compressors side by side at several levels (mkmivex with zlib's
# -c and libdeflate's -C, pigz, mksquashfs, qemu-img) by wall time, processor time and
# output size, with the targets of -C as PASS/FAIL.
# Results go to bench/results/ (run.txt, results.dat, scaling.dat, compressors.dat) and,
# with gnuplot, plots of MB/s against workers to doc/scaling.png and of output size
# against wall time to doc/compressors.png.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# BENCH_DIR, ISO_MB, ISO and the shared helpers.
source "$REPO/bench/common.sh"
REPS=${REPS:-5}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
MKMIVEX=${MKMIVEX:-}
UNMIVEX=${UNMIVEX:-}
WORKERS=${WORKERS:-"1 2 4 8"}
KEEP=${KEEP:-0}
STRICT=${STRICT:-0}
RESULTS_DIR=${RESULTS_DIR:-$REPO/bench/results}
PLOT_PNG=${PLOT_PNG:-$REPO/doc/scaling.png}
COMPRESSORS_PNG=${COMPRESSORS_PNG:-$REPO/doc/compressors.png}
ZOPFLI_MB=${ZOPFLI_MB:-100}
ZOPFLI_REPS=${ZOPFLI_REPS:-1}
WARMUP=1                         # measure runs every job once untimed first
N=$(nproc)                       # processors available to this process (its affinity)
OUT=$BENCH_DIR/out               # all outputs of the measured commands
LOG=$BENCH_DIR/commands.log      # stderr of the measured commands

# Results of measure, by label.
declare -A WALL SPREAD RSS CPU STATUS SIZE
# Bytes of input a row compressed, when not the whole ISO (the zopfli row's sample).
declare -A INPUT_BYTES
ROWS=()

# --- 1. tools ---------------------------------------------------------------------------

ensure_tools() {
  local need=()
  have xorriso || need+=(xorriso)
  have pigz || need+=(pigz)
  have qemu-img || need+=(qemu-utils)
  [[ -e /usr/include/libdeflate.h ]] || need+=(libdeflate-dev)
  { have mksquashfs && have unsquashfs; } || need+=(squashfs-tools)
  [[ -x /usr/bin/time ]] || need+=(time)
  have gnuplot || need+=(gnuplot-nox)
  have cc || need+=(gcc)
  [[ -e /usr/include/zlib.h ]] || need+=(zlib1g-dev)
  have cmake || need+=(cmake)
  have c++ || need+=(g++)
  install_packages "${need[@]}"
}

# --- 2. the programs --------------------------------------------------------------------

build_compress_loop() {
  LOOP=$BENCH_DIR/compress_loop
  cc -O2 -Wall -o "$LOOP" "$REPO/bench/compress_loop.c" -lz || die "cannot compile compress_loop.c"
}

# Sets MKMIVEX to a runnable binary, or to "" with MKMIVEX_WHY saying why not.
find_mkmivex() {
  MKMIVEX_WHY=""
  if [[ -n $MKMIVEX ]]; then
    [[ -x $MKMIVEX ]] || { MKMIVEX_WHY="MKMIVEX=$MKMIVEX is not executable"; MKMIVEX=""; }
    return 0
  fi
  MKMIVEX=$BUILD_DIR/mkmivex
  [[ -x $MKMIVEX ]] && return 0
  note "Building mkmivex (Release) in $BUILD_DIR; log in $BENCH_DIR/build.log ..."
  if { [[ -f $BUILD_DIR/CMakeCache.txt ]] ||
    cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release; } >"$BENCH_DIR/build.log" 2>&1 &&
    cmake --build "$BUILD_DIR" -j "$N" --target mkmivex >>"$BENCH_DIR/build.log" 2>&1 &&
    [[ -x $MKMIVEX ]]; then
    cmake --build "$BUILD_DIR" -j "$N" --target unmivex >>"$BENCH_DIR/build.log" 2>&1 || true
  else
    MKMIVEX_WHY="mkmivex could not be built (see $BENCH_DIR/build.log)"
    MKMIVEX=""
  fi
}

find_unmivex() {
  UNMIVEX_WHY=""
  if [[ -z $UNMIVEX ]]; then
    if [[ -n $MKMIVEX ]]; then UNMIVEX=$(dirname "$MKMIVEX")/unmivex; else UNMIVEX=$BUILD_DIR/unmivex; fi
  fi
  [[ -x $UNMIVEX ]] || { UNMIVEX_WHY="unmivex is not built yet ($UNMIVEX missing)"; UNMIVEX=""; }
}

machine_info() {
  note "Machine: $N processors available (nproc), $(grep -c '^processor' /proc/cpuinfo) in /proc/cpuinfo;" \
    "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  note "Memory: $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo);" \
    "kernel: $(uname -srm); zlib: $("$LOOP" -V) (libz $(dpkg-query -W -f '${Version}' zlib1g 2>/dev/null || echo '?'))"
  note "Load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  awk '$1 > 1 { exit 1 }' /proc/loadavg ||
    note "WARNING: the machine is busy; other work running beside the benchmark skews its times."
  note "Tools: $(pigz --version 2>&1); $(mksquashfs -version 2>&1 | head -1); $(xorriso -version 2>&1 | head -1);" \
    "$(qemu-img --version | head -1); libdeflate $(dpkg-query -W -f '${Version}' libdeflate0 2>/dev/null || echo '?')"
  if [[ -n $MKMIVEX ]]; then
    note "mkmivex: $MKMIVEX ($(describe_build "$MKMIVEX"))"
  else
    note "mkmivex: NOT AVAILABLE: $MKMIVEX_WHY; its rows are skipped"
  fi
  if [[ -n $UNMIVEX ]]; then note "unmivex: $UNMIVEX"; else note "unmivex: NOT AVAILABLE: $UNMIVEX_WHY; its rows are skipped"; fi
}

# --- 3. measuring -----------------------------------------------------------------------

# job [-o FILE] [-x PATH] [-s PATH] LABEL COMMAND ARGS...
#   Declares a command to time under LABEL (a row of the tables); measure runs it.
#   -o FILE: standard output of COMMAND goes to FILE (else /dev/null)
#   -x PATH: removed before every run, untimed (the command's output, so each run writes anew)
#   -s PATH: its size after the last run is recorded as the output size
declare -A CMD STDOUT REMOVE SIZED WALLS CPUS
job() {
  local opt
  OPTIND=1
  local stdout=/dev/null remove="" sized=""
  while getopts "o:x:s:" opt; do
    case $opt in
      o) stdout=$OPTARG ;;
      x) remove=$OPTARG ;;
      s) sized=$OPTARG ;;
      *) die "job: bad option" ;;
    esac
  done
  shift $((OPTIND - 1))
  local label=$1
  shift
  ROWS+=("$label")
  CMD[$label]=$(printf '%q ' "$@")
  STDOUT[$label]=$stdout REMOVE[$label]=$remove SIZED[$label]=$sized
  WALLS[$label]="" CPUS[$label]="" RSS[$label]=0 STATUS[$label]=ok
}

# run_once LABEL WARMUP: one run of LABEL's command under /usr/bin/time -v; with WARMUP=1
# nothing is recorded. Keeps the wall and CPU time and the peak RSS, or the failure in STATUS.
run_once() {
  local label=$1 warmup=$2 tf=$BENCH_DIR/time.txt t0 t1 rc rss
  local -a argv
  eval "argv=(${CMD[$label]})"
  [[ -z ${REMOVE[$label]} ]] || rm -rf "${REMOVE[$label]}"
  sync
  printf '\n### %s%s: %s\n' "$label" "${warmup/1/ (warm-up)}" "${argv[*]}" >>"$LOG"
  t0=$EPOCHREALTIME
  if /usr/bin/time -v -o "$tf" "${argv[@]}" >"${STDOUT[$label]}" 2>>"$LOG"; then rc=0; else rc=$?; fi
  t1=$EPOCHREALTIME
  if ((rc != 0)); then
    STATUS[$label]="FAILED (exit $rc, see $LOG)"
    return 0
  fi
  [[ $warmup == 1 ]] && return 0
  WALLS[$label]+="$(calc "$t1 - $t0") "
  CPUS[$label]+="$(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { print u + s }' "$tf") "
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tf")
  ((rss <= RSS[$label])) || RSS[$label]=$rss
}

# measure LABEL...: times the jobs given. Each runs once untimed (warm-up), then come
# REPS rounds in which every job runs once in turn, so that a drift in the machine's load
# falls on all of them alike. Records per label the median wall time, the spread of the
# wall times ((slowest - fastest) / median, in %), the median CPU time (user + sys) and
# the largest "Maximum resident set size".
measure() {
  local l r
  printf '  %s:' "$(printf '%s, ' "$@" | sed 's/, $//')" >&2
  if ((WARMUP)); then
    for l; do run_once "$l" 1; done
    printf ' warm-up' >&2
  fi
  for ((r = 1; r <= REPS; r++)); do
    for l; do ok "$l" && run_once "$l" 0; done
    printf ' %d' "$r" >&2
  done
  printf '\n' >&2
  for l; do
    if ! ok "$l"; then
      printf '    %-34s %s\n' "$l" "${STATUS[$l]}" >&2
      continue
    fi
    WALL[$l]=$(printf '%s\n' ${WALLS[$l]} | median)
    SPREAD[$l]=$(printf '%s\n' ${WALLS[$l]} | awk -v m="${WALL[$l]}" \
      'NR == 1 || $1 < lo { lo = $1 } NR == 1 || $1 > hi { hi = $1 } END { printf "%.0f", 100 * (hi - lo) / m }')
    CPU[$l]=$(printf '%s\n' ${CPUS[$l]} | median)
    [[ -z ${SIZED[$l]} ]] || SIZE[$l]=$(du -sb "${SIZED[$l]}" | cut -f1)
    printf '    %-34s %s\n' "$l" "$(printf '%.2f ' ${WALLS[$l]})" >&2
  done
}

skip() { ROWS+=("$1"); STATUS[$1]="SKIPPED: $2"; printf '  %s: SKIPPED: %s\n' "$1" "$2" >&2; }

ok() { [[ ${STATUS[$1]:-} == ok ]]; }

# The time of a row divided by the time of another, or "n/a".
ratio() { if ok "$1" && ok "$2"; then fmt %.3f "$(calc "${WALL[$1]} / ${WALL[$2]}")"; else echo n/a; fi; }

# The levels of the compressor table, and its rows besides mkmivex's.
ZLIB_LEVELS="1 6 9"
LIBDEFLATE_LEVELS="1 6 9 12"
PIG9="pigz -i -9 -p $N"
PIG11="pigz -i -11 -p $N"
SQ9="mksquashfs gzip -9 -b 64K"
QEMU="qemu-img convert -c -O qcow2"

# pigz's zopfli mode is some hundred times slower than its level 9, so it runs on a
# sample of ZOPFLI_MB MB of the ISO: that many pieces of 1 MB (10^6 bytes), spread evenly
# over it, so that the sample holds the same mix of data as the whole. It runs
# ZOPFLI_REPS times without a warm-up (the sample is in the page cache, having just been
# written); the tables scale its figures to the whole ISO.
ZOPFLI_INPUT=""
measure_zopfli() {
  local piece
  ZOPFLI_INPUT=$ISO
  if ((ZOPFLI_MB > 0 && ZOPFLI_MB * 1000000 < ISO_BYTES)); then
    ZOPFLI_INPUT=$BENCH_DIR/zopfli-sample.iso
    for ((piece = 0; piece < ZOPFLI_MB; piece++)); do
      dd if="$ISO" bs=1000000 count=1 iflag=skip_bytes status=none \
        skip=$((ISO_BYTES / ZOPFLI_MB * piece))
    done >"$ZOPFLI_INPUT"
  fi
  job -o "$OUT/pigz11.gz" -s "$OUT/pigz11.gz" "$PIG11" pigz -i -11 -p "$N" -c "$ZOPFLI_INPUT"
  INPUT_BYTES[$PIG11]=$(stat -c %s "$ZOPFLI_INPUT")
  note "pigz -i -11 runs on a sample of $(fmt %.1f "$(calc "${INPUT_BYTES[$PIG11]} / 1e6")") MB of the ISO" \
    "($ZOPFLI_INPUT), $ZOPFLI_REPS timed run(s), no warm-up:"
  REPS=$ZOPFLI_REPS WARMUP=0 measure "$PIG11"
}

run_all() {
  local DEF="mkmivex (defaults)" T1="mkmivex -T 1" LOOPL="compress_loop (compress2 loop)"
  local PIG="pigz -i -6 -p $N" SQ="mksquashfs gzip -6 -b 64K" w
  note ""
  note "Timing: the ISO was read once beforehand and every command runs once untimed (warm-up)"
  note "before its $REPS timed runs, so all runs read from the page cache (caches are not dropped)."
  note "The commands of a group take turns, one run each per round. Wall seconds of each run"
  note "(stderr of the commands in $LOG):"
  cat "$ISO" >/dev/null

  # One thread: mkmivex -T 1 against the plain compress2 loop.
  job -x "$OUT/loop.img" -s "$OUT/loop.img" "$LOOPL" "$LOOP" "$ISO" "$OUT/loop.img"
  if [[ -n $MKMIVEX ]]; then
    job -x "$OUT/t1.img" -s "$OUT/t1.img" "$T1" "$MKMIVEX" -T 1 "$ISO" "$OUT/t1.img"
    measure "$LOOPL" "$T1"
  else
    measure "$LOOPL"
    skip "$T1" "$MKMIVEX_WHY"
  fi

  # All processors: mkmivex at its defaults and at the levels of zlib and libdeflate,
  # against pigz, mksquashfs and qemu-img, all in one group.
  local group=() level
  if [[ -n $MKMIVEX ]]; then
    job -x "$OUT/default.img" -s "$OUT/default.img" "$DEF" "$MKMIVEX" "$ISO" "$OUT/default.img"
    group+=("$DEF")
  else
    skip "$DEF" "$MKMIVEX_WHY"
  fi
  for level in $ZLIB_LEVELS; do
    if [[ -n $MKMIVEX ]]; then
      job -x "$OUT/c$level.img" -s "$OUT/c$level.img" "mkmivex -c $level" \
        "$MKMIVEX" -c "$level" "$ISO" "$OUT/c$level.img"
      group+=("mkmivex -c $level")
    else
      skip "mkmivex -c $level" "$MKMIVEX_WHY"
    fi
  done
  for level in $LIBDEFLATE_LEVELS; do
    if [[ -n $MKMIVEX ]]; then
      job -x "$OUT/C$level.img" -s "$OUT/C$level.img" "mkmivex -C $level" \
        "$MKMIVEX" -C "$level" "$ISO" "$OUT/C$level.img"
      group+=("mkmivex -C $level")
    else
      skip "mkmivex -C $level" "$MKMIVEX_WHY"
    fi
  done
  job -o "$OUT/pigz.gz" -s "$OUT/pigz.gz" "$PIG" pigz -i -6 -p "$N" -c "$ISO"
  job -o "$OUT/pigz9.gz" -s "$OUT/pigz9.gz" "$PIG9" pigz -i -9 -p "$N" -c "$ISO"
  job -x "$OUT/squash.sqfs" -s "$OUT/squash.sqfs" "$SQ" \
    mksquashfs "$ISO" "$OUT/squash.sqfs" -comp gzip -Xcompression-level 6 -b 65536 \
    -processors "$N" -noappend -no-progress
  job -x "$OUT/squash9.sqfs" -s "$OUT/squash9.sqfs" "$SQ9" \
    mksquashfs "$ISO" "$OUT/squash9.sqfs" -comp gzip -Xcompression-level 9 -b 65536 \
    -processors "$N" -noappend -no-progress
  job -x "$OUT/qemu.qcow2" -s "$OUT/qemu.qcow2" "$QEMU" \
    qemu-img convert -c -f raw -O qcow2 "$ISO" "$OUT/qemu.qcow2"
  measure "${group[@]}" "$PIG" "$PIG9" "$SQ" "$SQ9" "$QEMU"
  measure_zopfli

  # Reading back. The image is mkmivex's, or compress_loop's (the same format) without it.
  IMAGE=$OUT/default.img
  ok "$DEF" || IMAGE=$OUT/loop.img
  group=()
  if [[ -n $UNMIVEX ]]; then
    job "unmivex -t" "$UNMIVEX" -t "$IMAGE"
    job -x "$OUT/unmivex.iso" "unmivex (extract)" "$UNMIVEX" "$IMAGE" "$OUT/unmivex.iso"
    group+=("unmivex -t" "unmivex (extract)")
  else
    skip "unmivex -t" "$UNMIVEX_WHY"
    skip "unmivex (extract)" "$UNMIVEX_WHY"
  fi
  if ok "$SQ"; then
    job -x "$OUT/unsquash" "unsquashfs -processors $N" \
      unsquashfs -processors "$N" -no-progress -f -d "$OUT/unsquash" "$OUT/squash.sqfs"
    group+=("unsquashfs -processors $N")
  else
    skip "unsquashfs -processors $N" "no squashfs image"
  fi
  if ok "$PIG"; then
    job -o "$OUT/pigz.iso" "pigz -d -p $N" pigz -d -p "$N" -c "$OUT/pigz.gz"
    group+=("pigz -d -p $N")
  else
    skip "pigz -d -p $N" "no pigz output"
  fi
  ((${#group[@]} == 0)) || measure "${group[@]}"

  # Scaling: worker counts up to N; the -T 1 row above serves for 1.
  SCALING=()
  for w in $WORKERS "$N"; do
    ((w <= N)) || continue
    [[ " ${SCALING[*]} " == *" $w "* ]] || SCALING+=("$w")
  done
  note "Scaling (worker counts ${SCALING[*]}; counts above N = $N left out):"
  group=()
  for w in "${SCALING[@]}"; do
    ((w > 1)) || continue
    if [[ -n $MKMIVEX ]]; then
      job -x "$OUT/t$w.img" "mkmivex -T $w" "$MKMIVEX" -T "$w" "$ISO" "$OUT/t$w.img"
      group+=("mkmivex -T $w")
    else
      skip "mkmivex -T $w" "$MKMIVEX_WHY"
    fi
  done
  ((${#group[@]} == 0)) || measure "${group[@]}"
}

# --- 4. checks of the outputs -----------------------------------------------------------

# Same image bytes as compress_loop's? The reserved slack after the end entry is left out:
# it carries no meaning.
same_image() {
  local a=$1 b=$2 blocks indexsize used
  blocks=$(((ISO_BYTES + 65535) / 65536))
  indexsize=$((4 * (ISO_BYTES / 65536 + 1) + 4))
  used=$((136 + 4 * (blocks + 1)))
  [[ $(stat -c %s "$a") == "$(stat -c %s "$b")" ]] &&
    cmp -s -n "$used" "$a" "$b" && cmp -s -i $((136 + indexsize)) "$a" "$b"
}

# Same bytes as the ISO, allowing a zero tail up to the block size?
same_as_iso() {
  local f=$1 size
  size=$(stat -c %s "$f")
  ((size >= ISO_BYTES)) && cmp -s -n "$ISO_BYTES" "$f" "$ISO" &&
    cmp -s -i "$ISO_BYTES:0" -n $((size - ISO_BYTES)) "$f" /dev/zero
}

CHECKS_FAILED=0
check() {
  local what=$1
  shift
  if "$@"; then note "  ok      $what"; else note "  WRONG   $what"; CHECKS_FAILED=1; fi
}

check_outputs() {
  note ""
  note "Output checks (outputs of the last run of each command):"
  local w l img name
  for w in default "${SCALING[@]}"; do
    if [[ $w == default ]]; then l="mkmivex (defaults)" img=$OUT/default.img; else l="mkmivex -T $w" img=$OUT/t$w.img; fi
    ok "$l" || continue
    check "$l: image identical to compress_loop's" same_image "$img" "$OUT/loop.img"
  done
  for l in "${ROWS[@]}"; do
    [[ $l == "mkmivex -c "* || $l == "mkmivex -C "* ]] && ok "$l" || continue
    name=${l#mkmivex -}
    img=$OUT/${name// /}.img
    if [[ -n $UNMIVEX ]]; then
      check "$l: unmivex -t passes the image (zlib inflates every block)" "$UNMIVEX" -t "$img"
    fi
  done
  if ok "mkmivex -c 6"; then
    check "mkmivex -c 6: image identical to compress_loop's (zlib's default is 6)" \
      same_image "$OUT/c6.img" "$OUT/loop.img"
  fi
  if ok "$PIG9"; then check "$PIG9: pigz -t passes it" pigz -t "$OUT/pigz9.gz"; fi
  if ok "$PIG11"; then check "$PIG11: pigz -t passes it" pigz -t "$OUT/pigz11.gz"; fi
  if ok "$QEMU"; then
    check "$QEMU: qemu-img compare finds the ISO in it" \
      qemu-img compare -q -f raw -F qcow2 "$ISO" "$OUT/qemu.qcow2"
  fi
  if ok "unmivex (extract)"; then
    check "unmivex: extracted bytes are the ISO's (zero tail allowed)" same_as_iso "$OUT/unmivex.iso"
  fi
  if ok "unsquashfs -processors $N"; then
    check "unsquashfs: extracted file is the ISO" cmp -s "$OUT/unsquash/$(basename "$ISO")" "$ISO"
  fi
  if ok "pigz -d -p $N"; then
    check "pigz -d: output is the ISO" cmp -s "$OUT/pigz.iso" "$ISO"
  fi
}

# --- 5. report --------------------------------------------------------------------------

print_row() {
  local l=$1 def="mkmivex (defaults)" mbs size pct input=${INPUT_BYTES[$1]:-$ISO_BYTES}
  if ! ok "$l"; then
    printf '%-34s %s\n' "$l" "${STATUS[$l]}"
    return
  fi
  mbs=$(calc "$input / 1e6 / ${WALL[$l]}")
  if [[ -n ${SIZE[$l]:-} ]]; then
    size=$(fmt %.1f "$(calc "${SIZE[$l]} / 1e6")")
    pct=$(fmt %.1f%% "$(calc "100 * ${SIZE[$l]} / $input")")
  else
    size=-
    pct=-
  fi
  local rr=n/a
  ok "$def" && rr=$(fmt %.2f "$(calc "${RSS[$l]} / ${RSS[$def]}")")
  printf '%-34s %8.3f %7s%% %8.1f %8.2f %9.1f %9s %9s %7s %7s\n' "$l" "${WALL[$l]}" "${SPREAD[$l]}" \
    "$mbs" "${CPU[$l]}" "$(calc "${RSS[$l]} / 1024")" "$(ratio "$l" "$def")" "$rr" "$size" "$pct"
}

print_table() {
  note ""
  note "Results: median of $REPS runs; spread = (slowest - fastest) / median; MB/s = ISO MB"
  note "($(fmt %.1f "$ISO_MBF") MB) / wall s; CPU = user + sys s; RSS = peak resident size over the runs;"
  note "time/def and RSS/def are ratios to 'mkmivex (defaults)'; size = output size / input size."
  [[ -z ${INPUT_BYTES[$PIG11]:-} ]] || note "'$PIG11' ran on a sample of $(fmt %.1f "$(calc "${INPUT_BYTES[$PIG11]} / 1e6")")" \
    "MB of the ISO ($ZOPFLI_REPS run(s)): its figures here are for that sample."
  printf '%-34s %8s %8s %8s %8s %9s %9s %9s %7s %7s\n' "command" "wall s" "spread" "MB/s" "CPU s" \
    "RSS MiB" "time/def" "RSS/def" "out MB" "size"
  local l
  for l in "${ROWS[@]}"; do
    [[ $l == "mkmivex -T "[0-9]* && $l != "mkmivex -T 1" ]] && continue
    print_row "$l"
  done
}

print_scaling() {
  local T1="mkmivex -T 1" w l s e
  note ""
  note "Scaling of mkmivex over workers (-T): median of $REPS runs; speed-up = (-T 1 time) / time;"
  note "efficiency = speed-up / workers; CPU = user + sys s (growth over -T 1 = cost of running in parallel)."
  printf '%-8s %8s %8s %8s %8s %9s %10s %10s\n' "workers" "wall s" "spread" "MB/s" "CPU s" "RSS MiB" \
    "speed-up" "efficiency"
  mkdir -p "$RESULTS_DIR"
  {
    echo "# mkmivex scaling on $(basename "$ISO") ($ISO_BYTES bytes), $N processors, $REPS runs each"
    echo "# workers median_wall_s MB_per_s peak_rss_kib speedup efficiency median_cpu_s"
  } >"$RESULTS_DIR/scaling.dat"
  for w in "${SCALING[@]}"; do
    l="mkmivex -T $w"
    if ! ok "$l"; then
      printf '%-8s %s\n' "$w" "${STATUS[$l]}"
      continue
    fi
    s=$(ratio "$T1" "$l")                                   # speed-up over -T 1
    e=n/a
    [[ $s == n/a ]] || e=$(fmt %.2f "$(calc "$s / $w")")
    printf '%-8s %8.3f %7s%% %8.1f %8.2f %9.1f %10s %10s\n' "$w" "${WALL[$l]}" "${SPREAD[$l]}" \
      "$(calc "$ISO_MBF / ${WALL[$l]}")" "${CPU[$l]}" "$(calc "${RSS[$l]} / 1024")" "$s" "$e"
    printf '%d %.4f %.2f %d %s %s %.2f\n' "$w" "${WALL[$l]}" "$(calc "$ISO_MBF / ${WALL[$l]}")" \
      "${RSS[$l]}" "$s" "$e" "${CPU[$l]}" >>"$RESULTS_DIR/scaling.dat"
  done
}

# The compressor rows, in the order of the table.
compressor_rows() {
  local level
  for level in $ZLIB_LEVELS; do echo "mkmivex -c $level"; done
  for level in $LIBDEFLATE_LEVELS; do echo "mkmivex -C $level"; done
  printf '%s\n' "pigz -i -6 -p $N" "$PIG9" "$PIG11" "mksquashfs gzip -6 -b 64K" "$SQ9" "$QEMU"
}

# How much a row's figures are scaled to stand for the whole ISO (1 but for a sample).
scale_of() { calc "$ISO_BYTES / ${INPUT_BYTES[$1]:-$ISO_BYTES}"; }

# Prints the compressor table and writes it to compressors.dat, for the plot.
print_compressors() {
  local l sc wall cpu size family mark rel any_scaled=0
  local pig="pigz -i -6 -p $N"
  note ""
  note "Compressors on the whole ISO, all $N processors: median of $REPS runs; CPU = user + sys s;"
  note "size = output / ISO size; time/pigz-6 = wall time / that of '$pig'."
  printf '%-34s %8s %8s %8s %7s %12s\n' "command" "wall s" "CPU s" "out MB" "size" "time/pigz-6"
  {
    echo "# compressors on $(basename "$ISO") ($ISO_BYTES bytes), $N processors, $REPS runs each"
    echo "# figures of a row run on a sample of the ISO are scaled to the whole ISO (scaled = 1)"
    echo "# \"label\" median_wall_s median_cpu_s output_bytes size_pct family scaled"
  } >"$RESULTS_DIR/compressors.dat"
  while IFS= read -r l; do
    if ! ok "$l" || [[ -z ${SIZE[$l]:-} ]]; then
      printf '%-34s %s\n' "$l" "${STATUS[$l]:-not run}"
      continue
    fi
    sc=$(scale_of "$l")
    wall=$(calc "${WALL[$l]} * $sc")
    cpu=$(calc "${CPU[$l]} * $sc")
    size=$(calc "${SIZE[$l]} * $sc")
    mark=""
    if [[ $sc != 1 ]]; then mark=" *"; any_scaled=1; fi
    case $l in
      "mkmivex -c "*) family=1 ;;
      "mkmivex -C "*) family=2 ;;
      pigz*) family=3 ;;
      mksquashfs*) family=4 ;;
      *) family=5 ;;
    esac
    rel=n/a
    if ok "$pig"; then rel=$(fmt %.3f "$(calc "$wall / ${WALL[$pig]}")"); fi
    printf '%-34s %8.3f %8.2f %8.1f %6.2f%% %12s\n' "$l$mark" "$wall" "$cpu" \
      "$(calc "$size / 1e6")" "$(calc "100 * $size / $ISO_BYTES")" "$rel"
    printf '"%s" %.4f %.2f %.0f %.3f %d %d\n' "$l" "$wall" "$cpu" "$size" \
      "$(calc "100 * $size / $ISO_BYTES")" "$family" "$([[ $sc == 1 ]] && echo 0 || echo 1)" \
      >>"$RESULTS_DIR/compressors.dat"
  done < <(compressor_rows)
  if ((any_scaled)); then
    note "* run on a sample of $(fmt %.1f "$(calc "${INPUT_BYTES[$PIG11]} / 1e6")") MB spread over the ISO" \
      "($ZOPFLI_REPS run(s), no warm-up); its times and size are scaled by the ISO's size over the sample's."
  fi
}

# The size of one row's output over another's, each scaled to the whole ISO, or "n/a".
size_ratio() {
  if ok "$1" && ok "$2" && [[ -n ${SIZE[$1]:-} && -n ${SIZE[$2]:-} ]]; then
    fmt %.4f "$(calc "${SIZE[$1]} * $(scale_of "$1") / (${SIZE[$2]} * $(scale_of "$2"))")"
  else
    echo n/a
  fi
}

print_targets() {
  local DEF="mkmivex (defaults)" T1="mkmivex -T 1"
  note ""
  note "Targets (ratios of median wall times from this run):"
  target "(-T 1) / compress_loop" "$(ratio "$T1" "compress_loop (compress2 loop)")" "<=" 1.03
  target "(-T 1) / default   [N = $N]" "$(ratio "$T1" "$DEF")" ">=" "$(calc "0.9 * $N")"
  target "pigz -i -6 -p $N / default" "$(ratio "pigz -i -6 -p $N" "$DEF")" ">" 1
  target "mksquashfs / default" "$(ratio "mksquashfs gzip -6 -b 64K" "$DEF")" ">" 1
  target "unsquashfs / unmivex (extract)" "$(ratio "unsquashfs -processors $N" "unmivex (extract)")" ">" 1
  target "unsquashfs / unmivex -t" "$(ratio "unsquashfs -processors $N" "unmivex -t")" ">=" 2
  target "(-C 6) / pigz -i -6 -p $N, wall time" "$(ratio "mkmivex -C 6" "pigz -i -6 -p $N")" "<=" 0.6
  target "(-C 12) / (-c 9), image size" "$(size_ratio "mkmivex -C 12" "mkmivex -c 9")" "<=" 0.97
  target "(-C 12) / mksquashfs gzip -9, size" "$(size_ratio "mkmivex -C 12" "$SQ9")" "<" 1
  target "(-C 12) / pigz -i -9, size" "$(size_ratio "mkmivex -C 12" "$PIG9")" "<" 1
  if ok "$T1" && ok "compress_loop (compress2 loop)" && ok "$DEF"; then
    note "  For reading the above: CPU seconds (-T 1) / compress_loop =" \
      "$(fmt %.3f "$(calc "${CPU[$T1]} / ${CPU["compress_loop (compress2 loop)"]}")");" \
      "CPU seconds default / (-T 1) = $(fmt %.3f "$(calc "${CPU[$DEF]} / ${CPU[$T1]}")");"
    note "  (-T 1 CPU seconds) / N = $(fmt %.2f "$(calc "${CPU[$T1]} / $N")") s, the default run's wall time" \
      "if N workers ran at one-thread speed."
  fi
}

write_results() {
  local l
  {
    echo "# mkmivex benchmark on $(basename "$ISO") ($ISO_BYTES bytes), $N processors, $REPS runs each"
    echo "# label<TAB>median_wall_s<TAB>spread_pct<TAB>MB_per_s<TAB>median_cpu_s<TAB>peak_rss_kib<TAB>output_bytes"
    for l in "${ROWS[@]}"; do
      ok "$l" || continue
      printf '%s\t%.4f\t%s\t%.2f\t%.2f\t%d\t%s\n' "$l" "${WALL[$l]}" "${SPREAD[$l]}" \
        "$(calc "$ISO_MBF / ${WALL[$l]}")" "${CPU[$l]}" "${RSS[$l]}" "${SIZE[$l]:--}"
    done
  } >"$RESULTS_DIR/results.dat"
}

plot() {
  local pig="pigz -i -6 -p $N" sq="mksquashfs gzip -6 -b 64K" extra=""
  have gnuplot || { note "gnuplot missing: no plot"; return 0; }
  [[ $(grep -vc '^#' "$RESULTS_DIR/scaling.dat") -gt 0 ]] || { note "No scaling data: no plot"; return 0; }
  local t1mbs
  t1mbs=$(awk '!/^#/ && $1 == 1 { print $3 }' "$RESULTS_DIR/scaling.dat")
  [[ -z $t1mbs ]] || extra+=", $t1mbs * x title 'ideal (-T 1 x workers)' with lines dashtype 2 lc rgb '#888888'"
  ok "$pig" && extra+=", $(calc "$ISO_MBF / ${WALL[$pig]}") title 'pigz -i -6 -p $N' with lines lc rgb '#cc6600'"
  ok "$sq" && extra+=", $(calc "$ISO_MBF / ${WALL[$sq]}") title 'mksquashfs gzip -6, $N processors' with lines lc rgb '#008800'"
  mkdir -p "$(dirname "$PLOT_PNG")"
  gnuplot <<EOF
set terminal pngcairo size 900,560 font ",11"
set output "$PLOT_PNG"
set title "mkmivex throughput on a $(fmt %.0f "$ISO_MBF") MB ISO image ($N processors, median of $REPS runs)"
set xlabel "compression workers (-T)"
set ylabel "MB/s (input)"
set key left top
set grid
set xrange [0:$((N + 1))]
set yrange [0:*]
plot "$RESULTS_DIR/scaling.dat" using 1:3 title "mkmivex" with linespoints pt 7 lw 2 lc rgb "#0044aa"$extra
EOF
  note "Plot: $PLOT_PNG"
}

plot_compressors() {
  have gnuplot || return 0
  [[ $(grep -vc '^#' "$RESULTS_DIR/compressors.dat") -gt 0 ]] || { note "No compressor data: no plot"; return 0; }
  mkdir -p "$(dirname "$COMPRESSORS_PNG")"
  # Labels of neighbouring rows go above and below their points in turn, so that rows
  # of equal size and time (zlib's level in mkmivex and mksquashfs) stay legible.
  gnuplot <<EOF
set terminal pngcairo size 1000,640 font ",11"
set output "$COMPRESSORS_PNG"
set title "Output size against wall time, $(fmt %.0f "$ISO_MBF") MB ISO image, $N processors (median of $REPS runs)"
set xlabel "wall time, s (logarithmic)"
set ylabel "output size, % of the ISO"
set logscale x
set grid
set key right top
set offsets graph 0.02, graph 0.25, graph 0.05, graph 0.05
array family[5] = ["mkmivex -c (zlib)", "mkmivex -C (libdeflate)", "pigz -i", "mksquashfs -comp gzip", "qemu-img qcow2"]
data = "$RESULTS_DIR/compressors.dat"
label(scaled) = scaled > 0 ? stringcolumn(1) . " (scaled)" : stringcolumn(1)
plot for [f = 1:5] data using 2:(column(6) == f ? column(5) : NaN) with points pt 7 ps 1.5 lc f title family[f], \
     data every 2 using 2:5:(label(column(7))) with labels left offset char 1,0.6 font ",9" notitle, \
     data every 2::1 using 2:5:(label(column(7))) with labels left offset char 1,-0.6 font ",9" notitle
EOF
  note "Plot: $COMPRESSORS_PNG"
}

cleanup() {
  if [[ $KEEP == 1 ]]; then
    note "Outputs kept in $OUT (KEEP=1)."
  else
    rm -rf "$OUT" "$BENCH_DIR/time.txt" "$BENCH_DIR/zopfli-sample.iso"
    note "Big outputs removed; the ISO stays cached at $ISO."
  fi
}

main() {
  ensure_tools
  mkdir -p "$BENCH_DIR" "$OUT" "$RESULTS_DIR"
  : >"$LOG"
  exec > >(tee "$RESULTS_DIR/run.txt") 2>&1
  note "mkmivex benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  build_compress_loop
  find_mkmivex
  find_unmivex
  make_iso
  machine_info
  run_all
  check_outputs
  print_table
  print_scaling
  print_compressors
  print_targets
  write_results
  plot
  plot_compressors
  note "Load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  cleanup
  note "Results written to $RESULTS_DIR/ (run.txt, results.dat, scaling.dat, compressors.dat)."
  ((CHECKS_FAILED == 0)) || die "some outputs were wrong (see the checks above)"
  ((STRICT == 0 || TARGETS_FAILED == 0)) || die "some targets were missed (STRICT=1)"
}

main "$@"
