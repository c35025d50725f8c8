#!/usr/bin/env bash
# Builds mkmivex and its tests with sanitizers in a tree of their own and runs the tests
# there; the programs the end-to-end tests run are the sanitized ones of that tree.
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, build-asan/,
#                                 the whole suite
#   scripts/sanitize.sh thread    ThreadSanitizer, build-tsan/, every test but the
#                                 multi-gigabyte ones (label large)
# Any report fails the run: the first one ends the process that made it with status 99,
# and every report is also written under the tree's sanitizer-reports/, which must stay
# empty.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
  address)
    build=build-asan
    sanitizers=address,undefined
    ctest_filter=()
    ;;
  thread)
    build=build-tsan
    sanitizers=thread
    ctest_filter=(-LE large)
    ;;
  *)
    echo "usage: scripts/sanitize.sh address|thread" >&2
    exit 2
    ;;
esac

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMKMIVEX_SANITIZE="$sanitizers" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
common="halt_on_error=1:exitcode=99:log_path=$reports/report"
export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
# The one leak of a library that is left on purpose is named, and only it, in this file.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0"
# ThreadSanitizer sleeps a second before a process ends while any other thread lives, and
# every program keeps a thread waiting for stop signals: the suite's thousands of runs would
# take a second more each.
export TSAN_OPTIONS="$common:second_deadlock_stack=1:atexit_sleep_ms=0"

status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${ctest_filter[@]}" || status=$?
mapfile -t found < <(find "$reports" -type f | sort)
if [ ${#found[@]} -gt 0 ]; then
  echo "${#found[@]} sanitizer report(s) ($sanitizers) in $reports; the first ones:" >&2
  for report in "${found[@]:0:3}"; do
    echo "--- $report" >&2
    cat "$report" >&2
  done
  status=1
fi
exit "$status"
