#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one for a bounded time; fails on
# any finding (a crash, a sanitizer report, a leak, a hang, an allocation past the
# limit). Usage: fuzz/run.sh TARGET SECONDS, e.g. fuzz/run.sh reader 60. The target
# is fuzz/TARGET_fuzz.cc and its seed corpus fuzz/corpus/TARGET/; what it finds is kept
# in build-fuzz/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "Usage: $0 TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DMKMIVEX_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${target}_fuzz"

work="$build/$target"
rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
# A single allocation past the limit is a finding: no header may size memory.
status=0
"$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
  -malloc_limit_mb=64 -print_final_stats=1 -artifact_prefix="$work/findings/" \
  "$work/corpus" "fuzz/corpus/$target" || status=$?
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/findings")" ]; then
  echo "fuzz/run.sh: $target found a problem; inputs kept in $work/findings:" >&2
  ls -l "$work/findings" >&2
  exit 1
fi
