#!/usr/bin/env bash
# Makes the seed images of the reader's fuzz target in fuzz/corpus/reader/ with a built
# mkmivex (build/mkmivex unless MKMIVEX says otherwise): small sound images of several
# shapes, and a few that a reader must refuse. Each stays under 4 KiB, libFuzzer's
# default size limit for new inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
mkmivex=${MKMIVEX:-build/mkmivex}
out=fuzz/corpus/reader
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

text() { head -c "$1" README.md; }
convert() {  # convert NAME MKMIVEX-OPTIONS...: converts $work/in into $out/NAME.mivex
  local name=$1
  shift
  "$mkmivex" "$@" "$work/in" "$out/$name.mivex" 2>/dev/null
}

: >"$work/in" && convert empty -b 512 -i 0
for _ in $(seq 40); do printf 'hello, world\n'; done >"$work/in" && convert text-two-blocks -b 512 -i 520
text 1400 >"$work/in" && convert three-blocks -b 512 -c 9 -i 1400
text 1000 >"$work/in" && convert stored -b 512 -c 0 -i 1024
{ text 300; head -c 900 /dev/zero; } >"$work/in" && convert zeros -b 1024 -i 1200
text 3000 >"$work/in" && convert large-block -b 2097152 -i 3000
{ text 2000; head -c 6192 /dev/zero; } >"$work/in" && convert sixteen-blocks -b 512 -i 8192

three="$out/three-blocks.mivex"
head -c $(($(stat -c %s "$three") - 7)) "$three" >"$out/truncated.mivex"
{ cat "$out/text-two-blocks.mivex"; echo trailing; } >"$out/trailing.mivex"
head -c 136 /dev/zero >"$out/unfinished.mivex"
