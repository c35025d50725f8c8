#!/bin/bash
# bench/cache_dir.sh: mivexfuse --cache-dir at a distant server's round trip: lighttpd on
# 127.0.0.1 behind bench/delay_proxy, an image of the first SAMPLE_MB of the benchmarks'
# ISO, read by a mount with a cold cache directory (the first mount) and a warm one (the
# next): a whole sequential read with dd, and fio's random 4 KiB reads, 16 in flight.
#
#     RTT=50 SAMPLE_MB=256 RUNTIME=10 CACHE=16M bench/cache_dir.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
RTT=${RTT:-50}
SAMPLE_MB=${SAMPLE_MB:-256}
RUNTIME=${RUNTIME:-10}
CACHE=${CACHE:-16M}
BUILD_DIR=${BUILD_DIR:-$here/../build}
WORK=$BENCH_DIR/cache_dir
mkdir -p "$WORK/www"
make_iso
IMAGE=$WORK/www/sample.mivex
if [[ ! -f $IMAGE ]]; then
  head -c $((SAMPLE_MB << 20)) "$ISO" >"$WORK/sample.img"
  "$BUILD_DIR/mkmivex" -b 65536 "$WORK/sample.img" "$IMAGE" >"$WORK/mkmivex.log" 2>&1
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/lighttpd.conf" <<CONF
server.document-root = "$WORK/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$WORK/error.log"
mimetype.assign = ("" => "application/octet-stream")
CONF
/usr/sbin/lighttpd -D -f "$WORK/lighttpd.conf" &
pids=($!)
"$BUILD_DIR/bench/delay_proxy" 0 "$port" "$RTT" >"$WORK/proxy.out" &
pids+=($!)
mnt=$WORK/mnt
mkdir -p "$mnt"
cleanup() {
  fusermount3 -u "$mnt" 2>/dev/null || true
  kill "${pids[@]}" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do [[ -s $WORK/proxy.out ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$WORK/proxy.out" | grep -o '[0-9]*$')/sample.mivex"

# In the background; without a syslog daemon it warns of that on standard error.
mount_it() { "$BUILD_DIR/mivexfuse" -c "$CACHE" --cache-dir "$1" "$url" "$mnt"; }
unmount_it() { fusermount3 -u "$mnt"; while mountpoint -q "$mnt"; do sleep 0.1; done; sleep 1; }
sequential() {
  local began ended
  began=$(date +%s.%N)
  cmp -s "$mnt/image" <(cat "$WORK/sample.img") || { echo "WRONG BYTES"; exit 1; }
  ended=$(date +%s.%N)
  awk -v b="$began" -v e="$ended" -v mb="$SAMPLE_MB" 'BEGIN { printf "%.1f MiB/s (%.1f s)", mb / (e - b), e - b }'
}
random_reads() {
  fio --name=rand --filename="$mnt/image" --ioengine=libaio --direct=1 --rw=randread --bs=4k \
    --iodepth=16 --time_based --runtime="$RUNTIME" --output-format=terse --terse-version=3 |
    awk -F';' '{ printf "%d reads/s", $8 }'
}

echo "mivexfuse -c $CACHE --cache-dir, $RTT ms round trip, $(stat -c %s "$IMAGE") byte image of $SAMPLE_MB MiB"
rm -rf "$WORK/cache" "$WORK/cache2"
"$BUILD_DIR/mivexfuse" -c "$CACHE" "$url" "$mnt"
echo "sequential, no cache directory: $(sequential)"
unmount_it
mount_it "$WORK/cache"
echo "sequential, cold directory: $(sequential)"
unmount_it
mount_it "$WORK/cache"
echo "sequential, warm directory: $(sequential)"
unmount_it
mount_it "$WORK/cache2"
echo "random 4 KiB x 16, cold directory: $(random_reads)"
unmount_it
mount_it "$WORK/cache"
echo "random 4 KiB x 16, warm directory: $(random_reads)"
unmount_it
