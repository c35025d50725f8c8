#!/usr/bin/env bash
# Builds one libFuzzer target with clang and runs it for a bounded time:
#   fuzz/run.sh TARGET SECONDS      e.g. fuzz/run.sh command_line 60
# The target is fuzz/TARGET_fuzz.cc, its seed corpus fuzz/corpus/TARGET/ (read, never
# changed) and its dictionary fuzz/TARGET.dict when there is one. Any finding fails the
# run: a crash, a sanitizer report, a leak, an exit from the target, a hang, or a single
# allocation past 64 MB. The inputs that found something are kept in
# build-fuzz/TARGET/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "Usage: $0 TARGET SECONDS" >&2
  exit 2
fi
target=${1%_fuzz}
seconds=$2
[ -f "fuzz/${target}_fuzz.cc" ] || { echo "$0: no fuzz/${target}_fuzz.cc" >&2; exit 2; }

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DMKMIVEX_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${target}_fuzz" >/dev/null

# New inputs go to a scratch corpus, so the committed seeds stay as they are.
work="$build/$target"
rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
dict=()
[ -f "fuzz/$target.dict" ] && dict=("-dict=fuzz/$target.dict")

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# -close_fd_mask=3 silences what the target itself prints (usage texts and the like);
# libFuzzer's own lines and every report still reach standard error.
# A single allocation past the limit is a finding: no image header may size memory.
status=0
"$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
  -malloc_limit_mb=64 -close_fd_mask=3 -print_final_stats=1 \
  -artifact_prefix="$work/findings/" "${dict[@]}" "$work/corpus" "fuzz/corpus/$target" ||
  status=$?
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/findings")" ]; then
  echo "$0: $target found a problem (status $status); inputs kept in $work/findings:" >&2
  ls -l "$work/findings" >&2
  exit 1
fi
