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
#                        (and mivex-store, the store of lib/store; mivex-store-4096 the
#                        same opening a store made with SQLite's 4 KiB pages, as older
#                        builds made them); SIZE may be MIN-MAX, each entry's drawn between
#     ROUNDS=1           runs of each backend, taking turns; with more, the medians follow
#     BASELINE=path      another build's bench/block_store (main's, say), run after this
#                        build's on mivex-store in every round
#     BUILD_DIR=path     CMake build tree (default: build/), with bench/block_store built
#     RESULTS=path       the output (default: bench/results/block_store.txt)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
COUNT=${COUNT:-1000000}
SIZE=${SIZE:-6144}
BACKENDS=${BACKENDS:-sqlite lmdb lmdb-nosync files}
ROUNDS=${ROUNDS:-1}
BASELINE=${BASELINE:-}
STORE_DIR=${STORE_DIR:-/var/tmp/mkmivex-block-store}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
RESULTS=${RESULTS:-$REPO/bench/results/block_store.txt}
tool=$BUILD_DIR/bench/block_store
[ -x "$tool" ] || { echo "bench: no $tool (build with liblmdb-dev installed)" >&2; exit 1; }

mkdir -p "$STORE_DIR" "$(dirname "$RESULTS")"
trap 'rm -rf "$STORE_DIR"' EXIT
run_one() {  # TOOL LABEL BACKEND
  rm -rf "${STORE_DIR:?}/$3"
  echo "tool $2"
  "$1" "$3" "$STORE_DIR/$3" "$COUNT" "$SIZE"
  rm -rf "${STORE_DIR:?}/$3"
  echo
}

{
  echo "# bench/block_store.sh, $(date -u +%Y-%m-%d), $COUNT entries of $SIZE bytes," \
    "$ROUNDS round(s); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  for round in $(seq "$ROUNDS"); do
    for backend in $BACKENDS; do
      echo "round $round"
      run_one "$tool" this "$backend"
      if [[ -n $BASELINE && $backend == mivex-store ]]; then
        echo "round $round"
        run_one "$BASELINE" baseline "$backend"
      fi
    done
  done
  echo "# load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$RESULTS.part"
if ((ROUNDS > 1)); then
  {
    echo "# medians of $ROUNDS rounds"
    /usr/bin/python3 - "$RESULTS.part" <<'PY'
import statistics, sys
runs, run = {}, None
for line in open(sys.argv[1]):
    words = line.split()
    if len(words) < 2 or line.startswith("#") or words[0] == "round":
        continue
    if words[0] == "tool":
        run = {"tool": words[1]}
    elif words[0] == "backend":
        run["backend"] = words[1]
        runs.setdefault((run["backend"], run["tool"]), []).append(run)
    elif run is not None:
        try:
            run[words[0]] = float(words[1])
        except ValueError:
            pass
for (backend, tool), done in runs.items():
    print(f"backend {backend} tool {tool}")
    for name in [k for k in done[0] if k not in ("tool", "backend")]:
        values = [r[name] for r in done if name in r]
        print(f"  {name} {statistics.median(values):.10g}")
PY
  } | tee -a "$RESULTS.part"
fi
mv "$RESULTS.part" "$RESULTS"
