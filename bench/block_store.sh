#!/usr/bin/env bash
# bench/block_store.sh: LMDB, SQLite and plain files as the persistent store of a mount's
# compressed blocks, each filled with a million entries and then timed: opening it again,
# lookups (median and 99th percentile, a first pass and the same keys again), inserts of one
# entry per transaction, evicting the 10,000 least recently used, the bytes on disk, and
# two processes at once on one directory (bench/block_store.cc says how each is kept).
#
# Usage:
#     bench/block_store.sh
# Settings, all optional, as environment variables:
#     COUNT=1000000      entries in each store
#     SIZE=6144          bytes of each entry (a block's stream is ~25 KiB at 64 KiB blocks;
#                        6 KiB keeps a million of them to ~8 GB a store, still past a page)
#     BACKENDS="sqlite lmdb lmdb-nosync files"
#     STORE_DIR=/var/tmp/mkmivex-block-store   where the stores are made, one at a time,
#                        and removed (on a disk, not a tmpfs)
#     BUILD_DIR=path     CMake build tree (default: build/), with bench/block_store built
#     RESULTS=path       the output (default: bench/results/block_store.txt)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
COUNT=${COUNT:-1000000}
SIZE=${SIZE:-6144}
BACKENDS=${BACKENDS:-sqlite lmdb lmdb-nosync files}
STORE_DIR=${STORE_DIR:-/var/tmp/mkmivex-block-store}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
RESULTS=${RESULTS:-$REPO/bench/results/block_store.txt}
tool=$BUILD_DIR/bench/block_store
[ -x "$tool" ] || { echo "bench: no $tool (build with liblmdb-dev installed)" >&2; exit 1; }

mkdir -p "$STORE_DIR" "$(dirname "$RESULTS")"
trap 'rm -rf "$STORE_DIR"' EXIT
{
  echo "# bench/block_store.sh, $(date -u +%Y-%m-%d), $COUNT entries of $SIZE bytes"
  for backend in $BACKENDS; do
    rm -rf "${STORE_DIR:?}/$backend"
    "$tool" "$backend" "$STORE_DIR/$backend" "$COUNT" "$SIZE"
    rm -rf "${STORE_DIR:?}/$backend"
    echo
  done
} | tee "$RESULTS"
