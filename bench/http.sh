#!/usr/bin/env bash
# bench/http.sh: how fast the http source reads an object from a web server at a distance:
# lighttpd on 127.0.0.1, reached through bench/delay_proxy at each round-trip time, read by
# bench/http_read with 1 MiB reads walking the object and with random 4 KiB reads.
#
# Usage (Debian 12; installs lighttpd where it is missing, as root):
#     bench/http.sh
# Settings, all optional, as environment variables:
#     RUNTIME=10         seconds each read runs
#     ROUND_TRIPS="0 10 50"   round-trip times added, in ms
#     SIZE_MB=512        the object's size, random bytes
#     BENCH_DIR=/tmp/mkmivex-bench   where the object goes (outside the repo)
#     BUILD_DIR=path     CMake build tree with bench/delay_proxy and bench/http_read
#     RESULTS_DIR=path   where http.txt goes (default: bench/results)
#
# Every read is compared with the file served; a difference fails the run.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$REPO/bench/common.sh"
RUNTIME=${RUNTIME:-10}
ROUND_TRIPS=${ROUND_TRIPS:-"0 10 50"}
SIZE_MB=${SIZE_MB:-512}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
RESULTS_DIR=${RESULTS_DIR:-$REPO/bench/results}
PROXY=$BUILD_DIR/bench/delay_proxy
READER=$BUILD_DIR/bench/http_read

missing=()
[[ -x /usr/sbin/lighttpd ]] || missing+=(lighttpd)
have curl || missing+=(curl)
install_packages "${missing[@]}"
[[ -x $PROXY && -x $READER ]] || die "build first: $PROXY and $READER are missing (scripts/build.sh)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$BENCH_DIR/http"
object=$BENCH_DIR/http/object
if [[ ! -f $object || $(stat -c %s "$object") -ne $((SIZE_MB << 20)) ]]; then
  head -c $((SIZE_MB << 20)) /dev/urandom >"$object"
fi

# The kernel's pick of a free port, for lighttpd, which cannot be told to pick one itself.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port=$(free_port)
cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$BENCH_DIR/http"
server.bind = "127.0.0.1"
server.port = $port
server.max-connections = 1024
server.errorlog = "$work/error.log"
CONF
/usr/sbin/lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/object" && break
  sleep 0.1
done

# start_proxy MS: a proxy adding MS of round trip; sets proxy_port.
start_proxy() {
  "$PROXY" 0 "$port" "$1" >"$work/proxy.out" &
  pids+=($!)
  for _ in $(seq 100); do
    proxy_port=$(sed -n 's/^port //p' "$work/proxy.out")
    [[ -n $proxy_port ]] && return 0
    sleep 0.05
  done
  die "the delay proxy did not start"
}

mkdir -p "$RESULTS_DIR"
results=$RESULTS_DIR/http.txt
{
  note "# bench/http.sh on $(date -u +%F), lighttpd $(/usr/sbin/lighttpd -v | sed -n 's/^lighttpd\/\([^ ]*\).*/\1/p'), $(nproc) processors, object $SIZE_MB MiB, $RUNTIME s per row"
  printf '%-10s %-12s %8s %10s %10s\n' "rtt ms" "reads" threads "reads/s" "MiB/s"
  for rtt in $ROUND_TRIPS; do
    start_proxy "$rtt"
    for run in "sequential 16" "random 1" "random 16"; do
      read -r mode threads <<<"$run"
      line=$("$READER" "http://127.0.0.1:$proxy_port/object" "$mode" "$threads" "$RUNTIME" "$object") ||
        die "reading through the source failed at $rtt ms ($run)"
      read -r _ _ rate mib <<<"$line"
      printf '%-10s %-12s %8s %10s %10s\n' "$rtt" "$mode" "$threads" "$rate" "$mib"
    done
    kill "${pids[-1]}"
    unset 'pids[-1]'
  done
} | tee "$results"
