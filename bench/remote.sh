#!/usr/bin/env bash
# bench/remote.sh: speed of reading an image from a distant web server: lighttpd on
# 127.0.0.1 serving an image made by mkmivex, reached through bench/delay_proxy at each
# round-trip time, read by mivexfuse over HTTP against nbdkit's curl plugin under the mivex
# filter (read by fio's nbd engine and through nbdfuse), a download piped into unmivex, and
# the filter over nbdkit's file plugin behind nbdkit's delay filter. (mivexfuse with a
# cache directory, warm from one mount to the next, is bench/cache_dir.sh's.)
#
# Usage (Debian 12, as root: it installs missing packages and mounts FUSE file systems):
#     bench/remote.sh
# Settings, all optional, as environment variables:
#     ROUND_TRIPS="0 10 50"   round-trip times added between client and web server, in ms
#     FILE_DELAY=20      ms each read of the file waits in the delay filter's row
#     RUNTIME=15         seconds each fio run is timed (after RAMP seconds untimed)
#     RAMP=2             seconds each fio run runs before its timing starts
#     SEQ_DEPTH=4        sequential 1 MiB reads: requests in flight (one job)
#     RAND_DEPTH=16      random 4 KiB reads by one job: requests in flight
#     RAND_JOBS=16       random 4 KiB reads by many jobs (one request in flight each)
#     ISO_MB=300         size of the sample ISO in MB (10^6 bytes), cached by its size
#     BENCH_DIR=/tmp/mkmivex-bench   the sample, image and logs go to BENCH_DIR/remote
#     BUILD_DIR=path     CMake build tree of the programs (default: build/; what is
#                        missing is built, a new tree in Release)
#     RESULTS_DIR=path   where remote.txt and remote.dat go (default: bench/results)
#     PLOT_PNG=path      the plot (default: doc/remote.png)
#     STRICT=1           exit with status 1 when a target is missed (else only wrong bytes do)
#     WHOLE_REPS=5       whole reads of each kind at each round trip, interleaved; medians
#     BIG_CACHE=256M     the -c of the second mivexfuse whole-read row
#     WHOLE_ONLY=1       time the whole reads alone (no fio run, no delay-filter row)
#     BASE_MIVEXFUSE=path  another mivexfuse (an earlier build, say) whose whole reads, with
#                        the defaults and with -c BIG_CACHE, are timed in the same rounds
#
# Before anything is timed, every path reads the whole image once at no added delay and
# compares it with the sample; a difference fails the run. Every fio run starts a fresh
# mount or server, so that no run finds another's blocks in a cache.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ISO_MB=${ISO_MB:-300}
source "$REPO/bench/common.sh"
ROUND_TRIPS=${ROUND_TRIPS:-"0 10 50"}
FILE_DELAY=${FILE_DELAY:-20}
RUNTIME=${RUNTIME:-15}
RAMP=${RAMP:-2}
SEQ_DEPTH=${SEQ_DEPTH:-4}
RAND_DEPTH=${RAND_DEPTH:-16}
RAND_JOBS=${RAND_JOBS:-16}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
RESULTS_DIR=${RESULTS_DIR:-$REPO/bench/results}
PLOT_PNG=${PLOT_PNG:-$REPO/doc/remote.png}
STRICT=${STRICT:-0}
WHOLE_REPS=${WHOLE_REPS:-5}
BIG_CACHE=${BIG_CACHE:-256M}
WHOLE_ONLY=${WHOLE_ONLY:-0}
BASE_MIVEXFUSE=${BASE_MIVEXFUSE:-}
REMOTE_DIR=$BENCH_DIR/remote
ISO=$REMOTE_DIR/sample-${ISO_MB}MB.iso
DOCROOT=$REMOTE_DIR/www
IMAGE=$DOCROOT/image.mivex
SERVERS_LOG=$REMOTE_DIR/servers.log
FIO_LOG=$REMOTE_DIR/fio.log

# The paths, in the order of the table; the full reads; the row over the file plugin.
P_FUSE="mivexfuse URL"
P_NBD="nbdkit --filter=mivex curl, fio nbd"
P_NBDFUSE="nbdfuse, nbdkit --filter=mivex curl"
PATHS=("$P_FUSE" "$P_NBD" "$P_NBDFUSE")
W_LINK="curl URL -o /dev/null"
W_CURL="curl URL | unmivex - -"
W_FUSE="mivexfuse URL, dd bs=1M"
W_FUSE_BIG="mivexfuse -c $BIG_CACHE URL, dd bs=1M"
W_BASE="base mivexfuse URL, dd bs=1M"
W_BASE_BIG="base mivexfuse -c $BIG_CACHE URL, dd"
WHOLE=("$W_LINK" "$W_CURL" "$W_FUSE" "$W_FUSE_BIG")
[[ -z $BASE_MIVEXFUSE ]] || WHOLE+=("$W_BASE" "$W_BASE_BIG")
P_DELAY="nbdkit --filter=mivex --filter=delay file"
JOBS=(seq rand1 randn)

# Per "path|rtt|job": reads a second and KiB/s; per "whole read|rtt": seconds (the median),
# and per "whole read|rtt|rep" each run's.
declare -A IOPS KIBS SECONDS_TAKEN

# --- tools and programs -----------------------------------------------------------------

ensure_tools() {
  local need=()
  # nbdfuse comes with libnbd-bin; then what the programs measured need to be built.
  mapfile -t need < <(missing_packages fio nbdkit libnbd-bin fuse3 lighttpd curl \
    xorriso gnuplot-nox cmake g++ pkg-config zlib1g-dev libdeflate-dev libfuse3-dev \
    nbdkit-plugin-dev libcurl4-openssl-dev)
  install_packages "${need[@]}"
  local plugins
  plugins=$(nbdkit --dump-config | sed -n 's/^plugindir=//p')
  [[ -e $plugins/nbdkit-curl-plugin.so ]] || die "nbdkit has no curl plugin"
}

find_filter() { find "$BUILD_DIR" -name nbdkit-mivex-filter.so -print -quit 2>/dev/null || true; }

# Sets MKMIVEX, UNMIVEX, MIVEXFUSE, MIVEX_FILTER and PROXY from BUILD_DIR, building what
# is missing there.
find_programs() {
  MKMIVEX=$BUILD_DIR/mkmivex UNMIVEX=$BUILD_DIR/unmivex MIVEXFUSE=$BUILD_DIR/mivexfuse
  PROXY=$BUILD_DIR/bench/delay_proxy
  MIVEX_FILTER=$(find_filter)
  if [[ ! -x $MKMIVEX || ! -x $UNMIVEX || ! -x $MIVEXFUSE || ! -x $PROXY || -z $MIVEX_FILTER ]]; then
    note "Building the programs in $BUILD_DIR; log in $REMOTE_DIR/build.log ..."
    [[ -f $BUILD_DIR/CMakeCache.txt ]] ||
      cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >"$REMOTE_DIR/build.log" 2>&1 ||
      die "cmake failed, see $REMOTE_DIR/build.log"
    cmake --build "$BUILD_DIR" -j "$(nproc)" --target mkmivex unmivex mivexfuse delay_proxy \
      nbdkit-mivex-filter >>"$REMOTE_DIR/build.log" 2>&1 || die "the build failed, see $REMOTE_DIR/build.log"
    MIVEX_FILTER=$(find_filter)
  fi
}

machine_info() {
  machine_lines
  note "Tools: $(fio --version); nbdkit $(nbdkit --version | cut -d' ' -f2) (curl plugin, delay filter);" \
    "$(nbdfuse --version | head -1); $(/usr/sbin/lighttpd -v | head -1); $(curl --version | head -1 | cut -d' ' -f1-2)"
  note "mkmivex, unmivex, mivexfuse, the filter: $BUILD_DIR ($(describe_build "$MKMIVEX"))"
  [[ -z $BASE_MIVEXFUSE ]] || note "The base rows' mivexfuse: $BASE_MIVEXFUSE"
}

# --- the image --------------------------------------------------------------------------

make_image() {
  mkdir -p "$DOCROOT"
  # The sample is cached under its own name, beside the other benchmarks' ISO.
  BENCH_DIR=$REMOTE_DIR make_iso
  "$MKMIVEX" -b 65536 "$ISO" "$IMAGE.part" >"$REMOTE_DIR/mkmivex.log" 2>&1 ||
    die "mkmivex failed, see $REMOTE_DIR/mkmivex.log"
  mv "$IMAGE.part" "$IMAGE"
  IMAGE_BYTES=$(stat -c %s "$IMAGE")
  # The image holds whole blocks: what it gives back is the sample and a tail of zeros.
  DEVICE_BYTES=$(((ISO_BYTES + 65535) / 65536 * 65536))
  note "Image: mkmivex -b 65536, $(stat -c %s "$IMAGE") bytes" \
    "($(fmt %.1f "$(calc "100 * $(stat -c %s "$IMAGE") / $ISO_BYTES")")% of the sample), served as $IMAGE"
}

# same_as_sample: is standard input the sample and its zero tail?
same_as_sample() {
  cmp -s - <(cat "$ISO"; head -c $((DEVICE_BYTES - ISO_BYTES)) /dev/zero)
}

# --- mounts and servers -----------------------------------------------------------------

# open_path PATH URL [OPTION...]: mounts or serves the image at URL by PATH, or the file through the
# delay filter with URL's place taken by the delay in ms; sets DEV_ARGS (fio's arguments
# naming the device) and DEV (what a whole read reads).
open_path() {
  local path=$1 url=$2 mnt sock pidfile
  shift 2
  SERIAL=$((SERIAL + 1))
  mnt=$WORK/mnt$SERIAL sock=$WORK/nbd$SERIAL.sock pidfile=$WORK/nbd$SERIAL.pid
  printf '\n### %s, %s\n' "$path" "$url" >>"$SERVERS_LOG"
  case $path in
    "$P_FUSE")
      mkdir -p "$mnt"
      # mivexfuse goes into the background once the file system is mounted.
      "$MIVEXFUSE" "$@" "$url" "$mnt" >>"$SERVERS_LOG" 2>&1 || { FAILURE="mivexfuse failed (see $SERVERS_LOG)"; return 1; }
      MOUNTS+=("$mnt")
      ;;
    "$P_NBD" | "$P_NBDFUSE")
      nbdkit_bg "$sock" "$pidfile" --filter="$MIVEX_FILTER" curl "$url"
      ;;
    "$P_DELAY")
      # The first filter is outermost: the delay sits between the mivex filter and the file.
      nbdkit_bg "$sock" "$pidfile" --filter="$MIVEX_FILTER" --filter=delay file "$IMAGE" "rdelay=${url}ms"
      ;;
  esac
  if [[ $path == "$P_FUSE" ]]; then
    DEV=$mnt/image
    DEV_ARGS=(--ioengine=libaio --direct=1 --filename="$DEV")
    return 0
  fi
  PIDS+=("$!")
  wait_ready "$pidfile" "$!" nbdkit || return 1
  DEV="nbd+unix:///?socket=$sock"
  DEV_ARGS=(--ioengine=nbd --uri="$DEV")
  [[ $path == "$P_NBDFUSE" ]] || return 0
  mkdir -p "$mnt"
  nbdfuse --readonly --pidfile "$WORK/fuse$SERIAL.pid" "$mnt/image" "$DEV" >>"$SERVERS_LOG" 2>&1 &
  PIDS+=("$!")
  MOUNTS+=("$mnt")
  wait_ready "$WORK/fuse$SERIAL.pid" "$!" nbdfuse || return 1
  DEV=$mnt/image
  DEV_ARGS=(--ioengine=libaio --direct=1 --filename="$DEV")
}

# Stops the mounts and servers of one run; the web server and the proxy stay.
close_path() { stop_all "$WEB_PID" "$PROXY_PID"; }

# read_whole PATH: the bytes of the device open by PATH, read whole.
read_whole() {
  case $1 in
    "$P_NBD" | "$P_DELAY") nbdcopy "$DEV" - ;;
    *) cat "$DEV" ;;
  esac 2>>"$SERVERS_LOG"
}

# --- correctness ------------------------------------------------------------------------

CHECKS_FAILED=0
check_line() {
  if (($1 == 0)); then
    note "  ok      $2"
  else
    note "  WRONG   $2: its bytes differ from the sample's (or the read failed; see $SERVERS_LOG)"
    CHECKS_FAILED=1
  fi
}

check_paths() {
  local url=http://127.0.0.1:$PROXY_PORT/image.mivex path rc
  note ""
  note "Correctness: every path reads the whole image once at no added delay, compared with the sample:"
  for path in "${PATHS[@]}" "$P_DELAY"; do
    rc=0
    if [[ $path == "$P_DELAY" ]]; then open_path "$path" 0 || rc=$?; else open_path "$path" "$url" || rc=$?; fi
    if ((rc != 0)); then
      note "  FAILED  $path: $FAILURE"
      CHECKS_FAILED=1
    else
      read_whole "$path" | same_as_sample || rc=$?
      check_line "$rc" "$path"
    fi
    close_path
  done
  rc=0
  { curl -sf "$url" | "$UNMIVEX" - - 2>>"$SERVERS_LOG" | same_as_sample; } || rc=$?
  check_line "$rc" "$W_CURL"
  ((CHECKS_FAILED == 0)) || die "some paths gave wrong bytes: nothing timed"
}

# --- measuring --------------------------------------------------------------------------

# fio_job JOB: fio's arguments for JOB.
fio_job() {
  case $1 in
    seq) echo --rw=read --bs=1M --numjobs=1 --iodepth="$SEQ_DEPTH" ;;
    rand1) echo --rw=randread --bs=4k --numjobs=1 --iodepth="$RAND_DEPTH" --norandommap --randrepeat=0 ;;
    randn) echo --rw=randread --bs=4k --numjobs="$RAND_JOBS" --iodepth=1 --norandommap --randrepeat=0 ;;
  esac
}

# time_path PATH URL RTT JOB: one fio run of JOB on a fresh mount or server.
time_path() {
  local path=$1 url=$2 key="$1|$3|$4" job
  read -ra job <<<"$(fio_job "$4")"
  # lighttpd and the file plugin read the image from the page cache.
  cat "$IMAGE" >/dev/null
  if open_path "$path" "$url" &&
    fio_measure "$path, $3 ms, $4" --name="$4" "${DEV_ARGS[@]}" "${job[@]}" --time_based \
      --runtime="$RUNTIME" --ramp_time="$RAMP"; then
    IOPS[$key]=$FIO_IOPS KIBS[$key]=$FIO_KIBS
  else
    note "  FAILED  $path at $3 ms, $4: ${FAILURE:-fio failed (see $FIO_LOG)}"
    FAILURE=""
  fi
  close_path
}

# seconds_since START: seconds from START (date +%s.%N) until now.
seconds_since() { calc "$(date +%s.%N) - $1"; }

# time_whole WHOLE URL RTT REP: one whole read: the image downloaded (to /dev/null, or
# extracted), or read through a fresh mount; records its seconds.
time_whole() {
  local whole=$1 url=$2 start rc=0
  cat "$IMAGE" >/dev/null
  case $whole in
    "$W_LINK")
      start=$(date +%s.%N)
      curl -sf -o /dev/null "$url" 2>>"$SERVERS_LOG" || rc=$?
      ;;
    "$W_CURL")
      start=$(date +%s.%N)
      { curl -sf "$url" | "$UNMIVEX" - - >/dev/null; } 2>>"$SERVERS_LOG" || rc=$?
      ;;
    *)
      local own=$MIVEXFUSE
      [[ $whole != "$W_BASE" && $whole != "$W_BASE_BIG" ]] || MIVEXFUSE=$BASE_MIVEXFUSE
      if [[ $whole == "$W_FUSE_BIG" || $whole == "$W_BASE_BIG" ]]; then
        open_path "$P_FUSE" "$url" -c "$BIG_CACHE" || rc=$?
      else
        open_path "$P_FUSE" "$url" || rc=$?
      fi
      MIVEXFUSE=$own
      start=$(date +%s.%N)
      ((rc != 0)) || dd if="$DEV" of=/dev/null bs=1M status=none 2>>"$SERVERS_LOG" || rc=$?
      ;;
  esac
  if ((rc == 0)); then
    SECONDS_TAKEN[$whole|$3|$4]=$(seconds_since "$start")
  else
    note "  FAILED  $whole at $3 ms (see $SERVERS_LOG)"
  fi
  [[ $whole == "$W_LINK" || $whole == "$W_CURL" ]] || close_path
}

# time_wholes URL RTT: WHOLE_REPS rounds of every whole read, interleaved; the medians.
time_wholes() {
  local url=$1 rtt=$2 rep whole
  for ((rep = 1; rep <= WHOLE_REPS; rep++)); do
    for whole in "${WHOLE[@]}"; do time_whole "$whole" "$url" "$rtt" "$rep"; done
  done
  for whole in "${WHOLE[@]}"; do
    local runs=()
    for ((rep = 1; rep <= WHOLE_REPS; rep++)); do
      [[ -z ${SECONDS_TAKEN[$whole|$rtt|$rep]:-} ]] || runs+=("${SECONDS_TAKEN[$whole|$rtt|$rep]}")
    done
    ((${#runs[@]} == 0)) || SECONDS_TAKEN[$whole|$rtt]=$(printf '%s\n' "${runs[@]}" | median)
    print_whole "$rtt" "$whole"
  done
}

run_round_trip() {
  local rtt=$1 url path job whole
  start_proxy "$PROXY" "$WORK" "$rtt"
  url=http://127.0.0.1:$PROXY_PORT/image.mivex
  if ((WHOLE_ONLY == 0)); then
    for path in "${PATHS[@]}"; do
      for job in "${JOBS[@]}"; do time_path "$path" "$url" "$rtt" "$job"; done
      print_row "$rtt" "$path"
    done
  fi
  time_wholes "$url" "$rtt"
  stop_all "$WEB_PID"
}

run_all() {
  local rtt job
  note ""
  note "Timing: every fio run time-based, $RAMP s untimed, then $RUNTIME s timed, on a fresh mount or server:"
  note "  seq:   sequential 1 MiB reads, 1 job x $SEQ_DEPTH in flight"
  note "  rand1: random 4 KiB reads, 1 job x $RAND_DEPTH in flight"
  note "  randN: random 4 KiB reads, $RAND_JOBS jobs x 1 in flight (fio's nbd engine: one connection each)"
  note "FUSE paths: fio with ioengine=libaio direct=1 on MOUNTPOINT/image. Whole reads: the image"
  note "downloaded by curl to /dev/null, and extracted by unmivex to /dev/null, and MOUNTPOINT/image of"
  note "a fresh mount (with the defaults, and with -c $BIG_CACHE) read by dd; $WHOLE_REPS rounds, interleaved,"
  note "medians; in MiB/s of the uncompressed image, and in MiB/s of the compressed image taken from"
  note "the link, with its share of curl -o /dev/null's. Servers and mounts run with their defaults."
  note "Runs (stderr and terse output of fio in $FIO_LOG):"
  if ((WHOLE_ONLY == 0)); then print_head; else print_whole_head; fi
  for rtt in $ROUND_TRIPS; do run_round_trip "$rtt"; done
  ((WHOLE_ONLY == 0)) || return 0
  for job in seq rand1; do time_path "$P_DELAY" "$FILE_DELAY" "$FILE_DELAY" "$job"; done
  print_row "$FILE_DELAY" "$P_DELAY"
}

# --- report -----------------------------------------------------------------------------

# value KEY KIND: MiB/s (seq) or reads/s of a fio run, or n/a.
value() {
  if [[ -z ${IOPS[$1]:-} ]]; then
    echo n/a
  elif [[ $2 == seq ]]; then
    fmt %.1f "$(calc "${KIBS[$1]} / 1024")"
  else
    echo "${IOPS[$1]}"
  fi
}

print_head() {
  printf '  %-7s %-38s %12s %14s %14s\n' "rtt ms" "path" "seq MiB/s" "rand1 reads/s" "randN reads/s"
}

print_row() {
  local key="$2|$1"
  printf '  %-7s %-38s %12s %14s %14s\n' "$1" "$2" "$(value "$key|seq" seq)" \
    "$(value "$key|rand1" rand)" "$(if [[ $2 == "$P_DELAY" ]]; then echo -; else value "$key|randn" rand; fi)"
}

# whole_value KEY: MiB/s of the uncompressed image in a whole read, or n/a.
whole_value() {
  if [[ -z ${SECONDS_TAKEN[$1]:-} ]]; then echo n/a; else fmt %.1f "$(calc "$DEVICE_BYTES / 1048576 / ${SECONDS_TAKEN[$1]}")"; fi
}

# link_value KEY: MiB/s of the compressed image that a whole read took from the link, or n/a.
link_value() {
  if [[ -z ${SECONDS_TAKEN[$1]:-} ]]; then echo n/a; else fmt %.1f "$(calc "$IMAGE_BYTES / 1048576 / ${SECONDS_TAKEN[$1]}")"; fi
}

# link_share WHOLE RTT: a whole read's link rate over curl -o /dev/null's, or n/a.
link_share() {
  local own=${SECONDS_TAKEN[$1|$2]:-} curl=${SECONDS_TAKEN[$W_LINK|$2]:-}
  if [[ -z $own || -z $curl ]]; then echo n/a; else fmt %.2f "$(calc "$curl / $own")"; fi
}

print_whole() {
  printf '  %-7s %-38s %12s %14s %14s\n' "$1" "whole: $2" "$(whole_value "$2|$1")" \
    "$(link_value "$2|$1")" "$(link_share "$2" "$1")"
}

print_whole_head() {
  printf '  %-7s %-38s %12s %14s %14s\n' "rtt ms" "whole read" "image MiB/s" "link MiB/s" "of curl -o"
}

print_table() {
  local rtt path whole
  note ""
  note "Results ($(fmt %.1f "$ISO_MBF") MB sample, 64 KiB blocks; one $RUNTIME s fio run each; whole reads in MiB/s"
  note "of the uncompressed image; the last row: the file plugin, each read held $FILE_DELAY ms by the delay filter):"
  if ((WHOLE_ONLY == 0)); then
    print_head
    for rtt in $ROUND_TRIPS; do
      for path in "${PATHS[@]}"; do print_row "$rtt" "$path"; done
    done
    print_row "$FILE_DELAY" "$P_DELAY"
  fi
  print_whole_head
  for rtt in $ROUND_TRIPS; do
    for whole in "${WHOLE[@]}"; do print_whole "$rtt" "$whole"; done
  done
}

print_targets() {
  local fuse_n=${IOPS[$P_FUSE|50|randn]:-} nbd_n=${IOPS[$P_NBD|50|randn]:-} ratio=n/a
  [[ -z $fuse_n || -z $nbd_n ]] || ratio=$(fmt %.2f "$(calc "$fuse_n / $nbd_n")")
  note ""
  note "Targets (n/a: the round trip was not in ROUND_TRIPS, or the run failed):"
  target "50 ms: mivexfuse sequential MiB/s" "$(value "$P_FUSE|50|seq" seq)" ">=" 100
  target "50 ms: mivexfuse random reads/s, 1 job x $RAND_DEPTH" "$(value "$P_FUSE|50|rand1" rand)" ">=" 250
  target "50 ms: mivexfuse / nbdkit curl, $RAND_JOBS jobs" "$ratio" ">=" 1
  target "0 ms: mivexfuse sequential MiB/s" "$(value "$P_FUSE|0|seq" seq)" ">=" 1024
  target "0 ms: mivexfuse random reads/s, $RAND_JOBS jobs" "$(value "$P_FUSE|0|randn" rand)" ">=" 10000
  target "file, delay $FILE_DELAY ms: sequential MiB/s" "$(value "$P_DELAY|$FILE_DELAY|seq" seq)" ">=" 50
  target "50 ms: mivexfuse whole read, share of curl -o /dev/null" "$(link_share "$W_FUSE" 50)" ">=" 0.60
}

# remote.dat: block 0 one line per round trip, a column per path and job (MiB/s for seq
# and whole reads, reads/s for the others); block 1 the delay filter's row.
write_results() {
  local rtt path job whole cols
  {
    echo "# mkmivex remote-reading benchmark, $(basename "$ISO") ($ISO_BYTES bytes), one $RUNTIME s fio run each; - where a run failed"
    cols="rtt_ms"
    for job in "${JOBS[@]}"; do for path in "${PATHS[@]}"; do cols+="\t$path ($job)"; done; done
    for whole in "${WHOLE[@]}"; do cols+="\twhole: $whole"; done
    echo -e "# $cols"
    for rtt in $ROUND_TRIPS; do
      printf '%s' "$rtt"
      for job in "${JOBS[@]}"; do
        for path in "${PATHS[@]}"; do printf '\t%s' "$(value "$path|$rtt|$job" "$job" | sed 's/^n\/a$/-/')"; done
      done
      for whole in "${WHOLE[@]}"; do printf '\t%s' "$(whole_value "$whole|$rtt" | sed 's/^n\/a$/-/')"; done
      printf '\n'
    done
    printf '\n\n# delay_ms\t%s (seq MiB/s)\t%s (rand1 reads/s)\n' "$P_DELAY" "$P_DELAY"
    printf '%s\t%s\t%s\n' "$FILE_DELAY" "$(value "$P_DELAY|$FILE_DELAY|seq" seq | sed 's/^n\/a$/-/')" \
      "$(value "$P_DELAY|$FILE_DELAY|rand1" rand | sed 's/^n\/a$/-/')"
  } >"$RESULTS_DIR/remote.dat"
}

plot() {
  local dat=$RESULTS_DIR/remote.dat
  have gnuplot || { note "gnuplot missing: no plot"; return 0; }
  mkdir -p "$(dirname "$PLOT_PNG")"
  # Columns of block 0: 1 rtt; 2-4 seq, 5-7 rand1, 8-10 randN (mivexfuse, nbdkit fio,
  # nbdfuse); 11-14 whole reads (curl -o /dev/null, curl | unmivex, mivexfuse dd, with -c
  # BIG_CACHE).
  gnuplot <<EOF
set terminal pngcairo size 1400,800 font ",10"
set output "$PLOT_PNG"
set datafile separator "\t"
set datafile missing "-"
set logscale y
set grid xtics ytics mytics
set key below left Left reverse maxcols 2 font ",9" spacing 1.1
set bmargin 13
set xlabel "round trip added between client and web server, ms"
set xrange [-3:55]
set multiplot layout 1,2 title "Reading a $(fmt %.0f "$ISO_MBF") MB image from lighttpd through a delay proxy ($(nproc) processors, fio, $RUNTIME s a run)"
set title "sequential reads"
set ylabel "MiB/s (uncompressed)"
plot "$dat" index 0 using 1:2 title "mivexfuse URL (fio, 1 MiB x $SEQ_DEPTH)" with linespoints lw 2 pt 7 lc rgb "#0044aa", \
     "" index 0 using 1:3 title "nbdkit mivex+curl (fio nbd)" with linespoints pt 5 lc rgb "#999999", \
     "" index 0 using 1:4 title "nbdfuse, nbdkit mivex+curl (fio)" with linespoints pt 9 lc rgb "#cc7700", \
     "" index 0 using 1:13 title "whole: mivexfuse URL, dd" with linespoints dashtype 2 pt 7 lc rgb "#0044aa", \
     "" index 0 using 1:14 title "whole: mivexfuse -c $BIG_CACHE URL, dd" with linespoints dashtype 3 pt 6 lc rgb "#0044aa", \
     "" index 0 using 1:12 title "whole: curl | unmivex - -" with linespoints dashtype 2 pt 4 lc rgb "#228833", \
     "" index 0 using 1:11 title "whole: curl -o /dev/null (as MiB/s of the image)" with linespoints dashtype 2 pt 3 lc rgb "#66aa66", \
     "" index 1 using 1:2 title "nbdkit mivex+delay+file (x: delay per read)" with points pt 13 ps 2 lc rgb "#aa0000", \
     "-" using 1:2 title "targets (mivexfuse; file+delay)" with points pt 2 ps 2 lw 2 lc rgb "#000000"
0	1024
50	100
$FILE_DELAY	50
e
set title "random 4 KiB reads"
set ylabel "reads/s"
plot "$dat" index 0 using 1:5 title "mivexfuse URL, 1 job x $RAND_DEPTH" with linespoints lw 2 pt 7 lc rgb "#0044aa", \
     "" index 0 using 1:8 title "mivexfuse URL, $RAND_JOBS jobs" with linespoints lw 2 dashtype 2 pt 6 lc rgb "#0044aa", \
     "" index 0 using 1:6 title "nbdkit mivex+curl, 1 conn x $RAND_DEPTH" with linespoints pt 5 lc rgb "#999999", \
     "" index 0 using 1:9 title "nbdkit mivex+curl, $RAND_JOBS conns" with linespoints dashtype 2 pt 4 lc rgb "#999999", \
     "" index 0 using 1:7 title "nbdfuse, 1 job x $RAND_DEPTH" with linespoints pt 9 lc rgb "#cc7700", \
     "" index 0 using 1:10 title "nbdfuse, $RAND_JOBS jobs" with linespoints dashtype 2 pt 8 lc rgb "#cc7700", \
     "" index 1 using 1:3 title "nbdkit mivex+delay+file, 1 x $RAND_DEPTH" with points pt 13 ps 2 lc rgb "#aa0000", \
     "-" using 1:2 title "targets (mivexfuse)" with points pt 2 ps 2 lw 2 lc rgb "#000000"
0	10000
50	250
e
unset multiplot
EOF
  note "Plot: $PLOT_PNG"
}

# --- main -------------------------------------------------------------------------------

WORK="" WEB_PID="" PROXY_PID=""
on_exit() {
  stop_all
  # Never into a mount point that could not be unmounted.
  [[ -z $WORK ]] || rm -rf --one-file-system "$WORK"
}

main() {
  ensure_tools
  mkdir -p "$REMOTE_DIR" "$RESULTS_DIR"
  : >"$SERVERS_LOG"
  : >"$FIO_LOG"
  WORK=$(mktemp -d "$REMOTE_DIR/run.XXXXXX")   # sockets, pid files, mount points of this run
  trap on_exit EXIT
  trap 'exit 130' INT TERM
  exec > >(tee "$RESULTS_DIR/remote.txt") 2>&1
  note "mkmivex remote-reading benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  find_programs
  make_image
  machine_info
  note "Settings: ROUND_TRIPS=\"$ROUND_TRIPS\" FILE_DELAY=$FILE_DELAY RUNTIME=$RUNTIME RAMP=$RAMP" \
    "SEQ_DEPTH=$SEQ_DEPTH RAND_DEPTH=$RAND_DEPTH RAND_JOBS=$RAND_JOBS ISO_MB=$ISO_MB"
  start_lighttpd "$DOCROOT" "$WORK" image.mivex
  WEB_PID=${PIDS[-1]}
  note "Web server: lighttpd on 127.0.0.1:$HTTP_PORT; each round trip through build/bench/delay_proxy."
  start_proxy "$PROXY" "$WORK" 0
  check_paths
  stop_all "$WEB_PID"
  run_all
  print_table
  print_targets
  write_results
  plot
  note "Load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  note "Results written to $RESULTS_DIR/ (remote.txt, remote.dat)."
  ((STRICT == 0 || TARGETS_FAILED == 0)) || die "some targets were missed (STRICT=1)"
}

main "$@"
