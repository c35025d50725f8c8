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
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$BENCH_DIR/http"
object=$BENCH_DIR/http/object
if [[ ! -f $object || $(stat -c %s "$object") -ne $((SIZE_MB << 20)) ]]; then
  head -c $((SIZE_MB << 20)) /dev/urandom >"$object"
fi

start_lighttpd "$BENCH_DIR/http" "$work" object
web_server=${PIDS[-1]}

mkdir -p "$RESULTS_DIR"
# Everything from here in the main shell, so that the exit trap stops every proxy.
exec > >(tee "$RESULTS_DIR/http.txt")
note "# bench/http.sh on $(date -u +%F), lighttpd $(/usr/sbin/lighttpd -v | sed -n 's/^lighttpd\/\([^ ]*\).*/\1/p'), $(nproc) processors, object $SIZE_MB MiB, $RUNTIME s per row"
printf '%-10s %-12s %8s %10s %10s\n' "rtt ms" "reads" threads "reads/s" "MiB/s"
for rtt in $ROUND_TRIPS; do
  start_proxy "$PROXY" "$work" "$rtt"
  for run in "sequential 16" "random 1" "random 16"; do
    read -r mode threads <<<"$run"
    line=$("$READER" "http://127.0.0.1:$PROXY_PORT/object" "$mode" "$threads" "$RUNTIME" "$object") ||
      die "reading through the source failed at $rtt ms ($run)"
    read -r _ _ rate mib <<<"$line"
    printf '%-10s %-12s %8s %10s %10s\n' "$rtt" "$mode" "$threads" "$rate" "$mib"
  done
  stop_all "$web_server"
done
