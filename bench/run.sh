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
#     RESULTS_DIR=path   where run.txt, results.dat and scaling.dat go (default: bench/results)
#     PLOT_PNG=path      the plot (default: doc/scaling.png)
#
# What it does: installs what is missing, builds (once) an ~800 MB ISO image of system
# directories with xorriso, compiles bench/compress_loop.c (a plain one-thread loop of
# compress2 calls: the baseline), then times each command REPS times under /usr/bin/time -v
# after one warm-up run, so that every timed run reads its input from the page cache.
# It prints the median wall time, MB/s (input MB per second), peak RSS, and ratios to the
# mkmivex default run; a scaling table over worker counts; the targets as PASS/FAIL; and
# checks that the outputs are right (mkmivex's image byte for byte against compress_loop's).
# Results go to bench/results/ (run.txt, results.dat, scaling.dat) and, with gnuplot,
# a plot of MB/s against workers to doc/scaling.png.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_DIR=${BENCH_DIR:-/tmp/mkmivex-bench}
REPS=${REPS:-5}
ISO_MB=${ISO_MB:-800}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
MKMIVEX=${MKMIVEX:-}
UNMIVEX=${UNMIVEX:-}
WORKERS=${WORKERS:-"1 2 4 8"}
KEEP=${KEEP:-0}
STRICT=${STRICT:-0}
RESULTS_DIR=${RESULTS_DIR:-$REPO/bench/results}
PLOT_PNG=${PLOT_PNG:-$REPO/doc/scaling.png}
N=$(nproc)                       # processors available to this process (its affinity)
ISO=$BENCH_DIR/bench.iso
OUT=$BENCH_DIR/out               # all outputs of the measured commands
LOG=$BENCH_DIR/commands.log      # stderr of the measured commands

# Results of measure, by label.
declare -A WALL SPREAD RSS CPU STATUS SIZE
ROWS=()

note() { printf '%s\n' "$*"; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }
# Float arithmetic and formatting through awk: calc 'expression'.
calc() { awk "BEGIN { printf \"%s\", $1 }" </dev/null; }
fmt() { awk -v v="$2" "BEGIN { printf \"$1\", v }" </dev/null; }

# --- 1. tools ---------------------------------------------------------------------------

ensure_tools() {
  local need=()
  have xorriso || need+=(xorriso)
  have pigz || need+=(pigz)
  { have mksquashfs && have unsquashfs; } || need+=(squashfs-tools)
  [[ -x /usr/bin/time ]] || need+=(time)
  have gnuplot || need+=(gnuplot-nox)
  have cc || need+=(gcc)
  [[ -e /usr/include/zlib.h ]] || need+=(zlib1g-dev)
  have cmake || need+=(cmake)
  have c++ || need+=(g++)
  ((${#need[@]})) || return 0
  note "Installing missing packages: ${need[*]}"
  [[ $(id -u) == 0 ]] || die "not root: install ${need[*]} first"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}

# --- 2. the ISO image -------------------------------------------------------------------

# Bytes a path takes in an ISO image: every regular file rounded up to a 2048-byte sector.
iso_bytes() {
  find "$1" -type f -printf '%s\n' 2>/dev/null |
    awk '{ t += int(($1 + 2047) / 2048) * 2048 } END { printf "%d", t }'
}

# Greedy pick of system paths adding up to about $1 bytes. A path that does not fit whole
# is split into its entries; a path holding one already picked is always split.
PICKED=()
pick_paths() {
  local target=$1 total=0 queue=(/usr/bin /usr/sbin /usr/include /usr/share/man
    /usr/share/doc /usr/share/locale /usr/lib/x86_64-linux-gnu /usr/share /usr/lib)
  local p s c split
  while ((${#queue[@]})) && ((target - total > target / 100)); do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    [[ -e $p && ! -L $p && $p != *=* ]] || continue
    split=0
    for c in "${PICKED[@]}"; do
      [[ $p == "$c" || $p == "$c"/* ]] && continue 2      # already inside a picked path
      [[ $c == "$p"/* ]] && split=1                        # holds a picked path
    done
    s=$(iso_bytes "$p")
    ((s > 0)) || continue
    if ((split == 0 && total + s <= target)); then
      PICKED+=("$p")
      total=$((total + s))
    elif [[ -d $p ]]; then
      local kids=()
      mapfile -t kids < <(find "$p" -mindepth 1 -maxdepth 1 | LC_ALL=C sort)
      queue=("${kids[@]}" "${queue[@]}")
    fi
  done
}

make_iso() {
  mkdir -p "$BENCH_DIR"
  if [[ -s $ISO ]]; then
    note "ISO image: $ISO (cached from an earlier run; remove it to build a new one)"
  else
    note "Building the ISO image of about $ISO_MB MB from system directories (once) ..."
    pick_paths $((ISO_MB * 1000000))
    local grafts=() p
    for p in "${PICKED[@]}"; do grafts+=("$p=$p"); done
    printf '%s\n' "${PICKED[@]}" >"$BENCH_DIR/iso-paths.txt"
    xorriso -as mkisofs -R -J -joliet-long -quiet -graft-points -V MKMIVEX_BENCH \
      -o "$ISO.part" "${grafts[@]}" >"$BENCH_DIR/xorriso.log" 2>&1 ||
      die "xorriso failed, see $BENCH_DIR/xorriso.log"
    mv "$ISO.part" "$ISO"
    note "ISO image: $ISO (${#PICKED[@]} paths, listed in $BENCH_DIR/iso-paths.txt)"
  fi
  ISO_BYTES=$(stat -c %s "$ISO")
  ISO_MBF=$(calc "$ISO_BYTES / 1e6")
  note "ISO size: $ISO_BYTES bytes = $(fmt %.1f "$ISO_MBF") MB = $(fmt %.1f "$(calc "$ISO_BYTES / 1048576")") MiB," \
    "$(((ISO_BYTES + 65535) / 65536)) blocks of 64 KiB"
}

# --- 3. the programs --------------------------------------------------------------------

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

# "build type X, source DIR at REV" of a binary in a CMake build tree, from its cache.
describe_build() {
  local cache type src rev
  cache=$(dirname "$1")/CMakeCache.txt
  [[ -f $cache ]] || { echo "not in a CMake build tree"; return 0; }
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:[A-Z]*=//p' "$cache")
  if rev=$(git -C "$src" rev-parse --short HEAD 2>/dev/null); then
    git -C "$src" diff --quiet HEAD -- lib programs 2>/dev/null || rev="$rev + uncommitted changes in lib/ or programs/"
  else
    rev="not a git checkout"
  fi
  echo "build type ${type:-none}, source $src at $rev"
}

machine_info() {
  note "Machine: $N processors available (nproc), $(grep -c '^processor' /proc/cpuinfo) in /proc/cpuinfo;" \
    "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  note "Memory: $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo);" \
    "kernel: $(uname -srm); zlib: $("$LOOP" -V) (libz $(dpkg-query -W -f '${Version}' zlib1g 2>/dev/null || echo '?'))"
  note "Load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  awk '$1 > 1 { exit 1 }' /proc/loadavg ||
    note "WARNING: the machine is busy; other work running beside the benchmark skews its times."
  note "Tools: $(pigz --version 2>&1); $(mksquashfs -version 2>&1 | head -1); $(xorriso -version 2>&1 | head -1)"
  if [[ -n $MKMIVEX ]]; then
    note "mkmivex: $MKMIVEX ($(describe_build "$MKMIVEX"))"
  else
    note "mkmivex: NOT AVAILABLE: $MKMIVEX_WHY; its rows are skipped"
  fi
  if [[ -n $UNMIVEX ]]; then note "unmivex: $UNMIVEX"; else note "unmivex: NOT AVAILABLE: $UNMIVEX_WHY; its rows are skipped"; fi
}

# --- 4. measuring -----------------------------------------------------------------------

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
  for l; do run_once "$l" 1; done
  printf ' warm-up' >&2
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

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

skip() { ROWS+=("$1"); STATUS[$1]="SKIPPED: $2"; printf '  %s: SKIPPED: %s\n' "$1" "$2" >&2; }

ok() { [[ ${STATUS[$1]:-} == ok ]]; }

# The time of a row divided by the time of another, or "n/a".
ratio() { if ok "$1" && ok "$2"; then fmt %.3f "$(calc "${WALL[$1]} / ${WALL[$2]}")"; else echo n/a; fi; }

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

  # All processors: mkmivex at its defaults against pigz and mksquashfs.
  local group=()
  if [[ -n $MKMIVEX ]]; then
    job -x "$OUT/default.img" -s "$OUT/default.img" "$DEF" "$MKMIVEX" "$ISO" "$OUT/default.img"
    group+=("$DEF")
  else
    skip "$DEF" "$MKMIVEX_WHY"
  fi
  job -o "$OUT/pigz.gz" -s "$OUT/pigz.gz" "$PIG" pigz -i -6 -p "$N" -c "$ISO"
  job -x "$OUT/squash.sqfs" -s "$OUT/squash.sqfs" "$SQ" \
    mksquashfs "$ISO" "$OUT/squash.sqfs" -comp gzip -Xcompression-level 6 -b 65536 \
    -processors "$N" -noappend -no-progress
  measure "${group[@]}" "$PIG" "$SQ"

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

# --- 5. checks of the outputs -----------------------------------------------------------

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
  local w l img
  for w in default "${SCALING[@]}"; do
    if [[ $w == default ]]; then l="mkmivex (defaults)" img=$OUT/default.img; else l="mkmivex -T $w" img=$OUT/t$w.img; fi
    ok "$l" || continue
    check "$l: image identical to compress_loop's" same_image "$img" "$OUT/loop.img"
  done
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

# --- 6. report --------------------------------------------------------------------------

print_row() {
  local l=$1 def="mkmivex (defaults)" mbs size pct
  if ! ok "$l"; then
    printf '%-34s %s\n' "$l" "${STATUS[$l]}"
    return
  fi
  mbs=$(calc "$ISO_MBF / ${WALL[$l]}")
  if [[ -n ${SIZE[$l]:-} ]]; then
    size=$(fmt %.1f "$(calc "${SIZE[$l]} / 1e6")")
    pct=$(fmt %.1f%% "$(calc "100 * ${SIZE[$l]} / $ISO_BYTES")")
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
  note "time/def and RSS/def are ratios to 'mkmivex (defaults)'; size = output size / ISO size."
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

# target NAME VALUE OP LIMIT: prints the ratio against its target as PASS, FAIL or SKIP.
TARGETS_FAILED=0
target() {
  local name=$1 value=$2 op=$3 limit=$4 verdict
  if [[ $value == n/a ]]; then
    verdict=SKIP
    value="n/a"
  elif awk -v v="$value" -v l="$limit" "BEGIN { exit !(v $op l) }" </dev/null; then
    verdict=PASS
  else
    verdict=FAIL
    TARGETS_FAILED=1
  fi
  printf '  %-4s  %-48s = %-7s (target %s %s)\n' "$verdict" "$name" "$value" "$op" "$limit"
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

cleanup() {
  if [[ $KEEP == 1 ]]; then
    note "Outputs kept in $OUT (KEEP=1)."
  else
    rm -rf "$OUT" "$BENCH_DIR/time.txt"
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
  print_targets
  write_results
  plot
  note "Load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  cleanup
  note "Results written to $RESULTS_DIR/ (run.txt, results.dat, scaling.dat)."
  ((CHECKS_FAILED == 0)) || die "some outputs were wrong (see the checks above)"
  ((STRICT == 0 || TARGETS_FAILED == 0)) || die "some targets were missed (STRICT=1)"
}

main "$@"
