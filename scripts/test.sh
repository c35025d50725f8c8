#!/usr/bin/env bash
# Builds mkmivex and runs every test, the large-input ones included. Tests that this
# machine cannot run (no /dev/fuse, no loop devices) skip; their reasons are listed at
# the end, since ctest does not show the output of tests that pass.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=$?
# GoogleTest prints "FILE:LINE: Skipped", the reason, and later "[  SKIPPED ] TEST".
awk '/: Skipped$/ { if (getline reason > 0) pending = reason; next }
     /^\[  SKIPPED \] / && pending != "" { print "skipped: " $4 ": " pending; pending = "" }' \
  build/Testing/Temporary/LastTest.log | sort -u
exit "$status"
