# shellcheck shell=bash
# bench/common.sh: what the benchmark scripts share, sourced by bench/run.sh, serve.sh,
# http.sh and remote.sh: small helpers, the installation of missing packages, the benchmark
# ISO image (built once, cached in BENCH_DIR), the PASS/FAIL lines of the targets, starting
# and stopping servers and mounts, fio runs, and a web server behind the delay proxy.
#
# Settings it reads, as environment variables:
#     BENCH_DIR=/tmp/mkmivex-bench   where the ISO is cached and outputs go (outside the repo)
#     ISO_MB=800         wanted ISO size in MB (10^6 bytes); the ISO is reused while it exists

BENCH_DIR=${BENCH_DIR:-/tmp/mkmivex-bench}
ISO_MB=${ISO_MB:-800}
ISO=$BENCH_DIR/bench.iso

note() { printf '%s\n' "$*"; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }
# Float arithmetic and formatting through awk: calc 'expression'.
calc() { awk "BEGIN { printf \"%s\", $1 }" </dev/null; }
fmt() { awk -v v="$2" "BEGIN { printf \"$1\", v }" </dev/null; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# install_packages PACKAGE...: installs the Debian packages given, if any (as root).
install_packages() {
  (($#)) || return 0
  note "Installing missing packages: $*"
  [[ $(id -u) == 0 ]] || die "not root: install $* first"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# --- the ISO image ----------------------------------------------------------------------

# Bytes a path takes in an ISO image: every regular file rounded up to a 2048-byte sector.
iso_bytes() {
  find "$1" -type f -printf '%s\n' 2>/dev/null |
    awk '{ t += int(($1 + 2047) / 2048) * 2048 } END { printf "%d", t }'
}

# Greedy pick of system paths adding up to about $1 bytes, from the paths given after it
# (by default a list that favours programs and libraries). A path that does not fit whole
# is split into its entries; a path holding one already picked is always split.
PICKED=()
pick_paths() {
  local target=$1 total=0 queue=(/usr/bin /usr/sbin /usr/include /usr/share/man
    /usr/share/doc /usr/share/locale /usr/lib/x86_64-linux-gnu /usr/share /usr/lib)
  (($# < 2)) || queue=("${@:2}")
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

# Builds the ISO (needs xorriso) unless it is cached; sets ISO_BYTES and ISO_MBF (its MB).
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

# --- a tree of system files and its ext4 image ------------------------------------------

# copy_tree TREE LIST BYTES PATH...: about BYTES of the system PATHs given (pick_paths)
# copied into TREE, each under its own path (TREE/usr/share/...), and listed in LIST; once:
# a TREE that was copied whole is kept. Sets COPIED=1 when it copied.
COPIED=0
copy_tree() {
  local tree=$1 list=$2 bytes=$3 p
  shift 3
  COPIED=0
  [[ -e $tree/.complete ]] && return 0
  rm -rf "$tree"
  mkdir -p "$tree"
  PICKED=()
  pick_paths "$bytes" "$@"
  for p in "${PICKED[@]}"; do (cd / && cp -a --parents "${p#/}" "$tree/"); done
  printf '%s\n' "${PICKED[@]}" >"$list"
  touch "$tree/.complete"
  COPIED=1
}

# make_ext4_image TREE EXT4 LABEL LOG: EXT4, made once by mkfs.ext4 -d of TREE (its output
# appended to LOG), with room for the files, their inodes and directories; in whole MiB,
# so whole 64 KiB blocks.
make_ext4_image() {
  local tree=$1 ext4=$2 label=$3 log=$4 mib
  [[ -s $ext4 ]] && return 0
  mib=$(($(du -sb "$tree" | cut -f1) * 13 / 10 / 1048576 + 64))
  mkfs.ext4 -q -F -L "$label" -d "$tree" "$ext4.part" "${mib}M" >>"$log" 2>&1 ||
    die "mkfs.ext4 failed, see $log"
  mv "$ext4.part" "$ext4"
}

# --- the programs -----------------------------------------------------------------------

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

# --- targets ----------------------------------------------------------------------------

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
  printf '  %-4s  %-52s = %-7s (target %s %s)\n' "$verdict" "$name" "$value" "$op" "$limit"
}

# --- tools, servers and mounts ----------------------------------------------------------
# The scripts that start servers set SERVERS_LOG (where servers and mounts print) and
# FIO_LOG (where fio prints), and stop_all in their exit trap.

# The Debian packages of the list that are not installed.
missing_packages() {
  local p
  for p; do
    dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || echo "$p"
  done
}

# "CPU, memory, kernel, load" lines of the machine, for the head of a result file.
machine_lines() {
  note "Machine: $(nproc) processors available (nproc), $(grep -c '^processor' /proc/cpuinfo) in /proc/cpuinfo;" \
    "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  note "Memory: $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo); kernel: $(uname -srm)"
  note "Load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  awk '$1 > 1 { exit 1 }' /proc/loadavg ||
    note "WARNING: the machine is busy; other work running beside the benchmark skews its figures."
}

# Everything started is recorded here, so that the exit trap can stop it.
PIDS=()
MOUNTS=()
SERIAL=0

# wait_ready PIDFILE PID WHAT: waits until PIDFILE is written (the server is ready) while
# PID lives, at most 60 s; else sets FAILURE.
FAILURE=""
wait_ready() {
  local i
  for ((i = 0; i < 600; i++)); do
    [[ -s $1 ]] && return 0
    kill -0 "$2" 2>/dev/null || { FAILURE="$3 exited before it was ready (see $SERVERS_LOG)"; return 1; }
    sleep 0.1
  done
  FAILURE="$3 was not ready after 60 s"
  return 1
}

# nbdkit with its defaults (parallel thread model, 16 threads a connection), read-only.
nbdkit_bg() {
  local sock=$1 pidfile=$2
  shift 2
  nbdkit --foreground --exit-with-parent --readonly --unix "$sock" --pidfile "$pidfile" "$@" \
    >>"$SERVERS_LOG" 2>&1 &
}

unmount_all() {
  local m
  for m in "${MOUNTS[@]}"; do
    mountpoint -q "$m" && { fusermount3 -u "$m" 2>/dev/null || fusermount3 -uz "$m" 2>/dev/null || true; }
    rmdir "$m" 2>/dev/null || true
  done
  MOUNTS=()
}

# stop_all [KEEP...]: unmounts everything, then stops every process started but the PIDs
# given (the servers that outlive one run, such as the web server).
stop_all() {
  local p keep=" $* " left=()
  unmount_all
  for p in "${PIDS[@]}"; do
    if [[ $keep == *" $p "* ]]; then
      left+=("$p")
      continue
    fi
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  PIDS=("${left[@]}")
}

CAN_DROP=0
[[ -w /proc/sys/vm/drop_caches ]] && CAN_DROP=1
drop_caches() { ((CAN_DROP == 0)) || { sync; echo 3 >/proc/sys/vm/drop_caches; }; }

# fio_measure TITLE ARGUMENT...: one fio run, its output appended to FIO_LOG under TITLE;
# sets FIO_IOPS (reads a second) and FIO_KIBS (KiB/s), or returns 1 when fio failed or
# read nothing.
fio_measure() {
  local title=$1 line rc=0
  shift
  printf '\n### %s\n' "$title" >>"$FIO_LOG"
  line=$(fio "$@" --group_reporting --output-format=terse --terse-version=3 2>>"$FIO_LOG" |
    tee -a "$FIO_LOG" | grep '^3;') || rc=$?
  # Terse version 3: field 5 is the error, 6 the KiB read, 7 the read bandwidth in KiB/s, 8
  # reads a second (a whole number: a slow path reading 1 MiB at a time may show 0).
  if ((rc != 0)) || [[ $(cut -d';' -f5 <<<"$line") != 0 ]] || (($(cut -d';' -f6 <<<"$line") == 0)); then
    return 1
  fi
  FIO_KIBS=$(cut -d';' -f7 <<<"$line")
  FIO_IOPS=$(cut -d';' -f8 <<<"$line")
}

# --- a web server at a distance ---------------------------------------------------------

# The kernel's pick of a free port, for lighttpd, which cannot be told to pick one itself.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_lighttpd DOCROOT DIR PROBE [CONFIG]: lighttpd on 127.0.0.1 serving DOCROOT (its files
# in DIR) until the file PROBE answers, with the lines CONFIG added to its configuration;
# sets HTTP_PORT.
start_lighttpd() {
  local docroot=$1 dir=$2 probe=$3 extra=${4:-} pid
  HTTP_PORT=$(free_port)
  cat >"$dir/lighttpd.conf" <<CONF
server.document-root = "$docroot"
server.bind = "127.0.0.1"
server.port = $HTTP_PORT
server.max-connections = 1024
server.errorlog = "$dir/lighttpd-error.log"
# With a type for every file, lighttpd sends ETag and Last-Modified, as servers of images do.
mimetype.assign = ("" => "application/octet-stream")
$extra
CONF
  /usr/sbin/lighttpd -D -f "$dir/lighttpd.conf" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 100); do
    curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$HTTP_PORT/$probe" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  die "lighttpd did not serve http://127.0.0.1:$HTTP_PORT/$probe (see $dir/lighttpd-error.log)"
}

# start_proxy PROXY DIR MS: PROXY (bench/delay_proxy) adding MS of round trip in front of
# the web server; sets PROXY_PORT and PROXY_PID.
start_proxy() {
  local out
  SERIAL=$((SERIAL + 1))
  out=$2/proxy$SERIAL.out
  "$1" 0 "$HTTP_PORT" "$3" >"$out" &
  PROXY_PID=$!
  PIDS+=("$PROXY_PID")
  for _ in $(seq 100); do
    PROXY_PORT=$(sed -n 's/^port //p' "$out")
    [[ -n $PROXY_PORT ]] && return 0
    sleep 0.05
  done
  die "the delay proxy did not start"
}
