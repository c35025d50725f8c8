#!/usr/bin/env bash
# Makes the seed images of the random reader's fuzz target in fuzz/corpus/random_reader/
# with a built mkmivex (build/mkmivex unless MKMIVEX says otherwise): small sound images
# with text, noise and zero blocks, one with a damaged block, a truncated one, and one
# whose blocks are too large to cache. Each stays under 4 KiB, libFuzzer's default size
# limit for new inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
mkmivex=${MKMIVEX:-build/mkmivex}
out=fuzz/corpus/random_reader
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

convert() {  # convert NAME MKMIVEX-OPTIONS...: converts $work/in into $out/NAME.mivex
  local name=$1
  shift
  "$mkmivex" "$@" "$work/in" "$out/$name.mivex" 2>/dev/null
}
zeros() { head -c "$1" /dev/zero; }
text() { head -c "$1" README.md; }

: >"$work/in" && convert empty -b 512 -i 0
{ zeros 1024; text 512; zeros 1536; text 700; } >"$work/in" && convert zeros-and-text -b 512
{ text 1500; text 3000 | gzip -9n | head -c 300; zeros 2300; } >"$work/in" && convert mixed -b 1024 -c 9
{ zeros 2048; text 2048; } >"$work/in" && convert fastest -b 512 -c 1
text 1000 >"$work/in" && convert stored -b 512 -c 0
{ text 3000; zeros 1000; } >"$work/in" && convert huge-block -b 2097152 -c 9

mixed="$out/mixed.mivex"
# A flipped byte in the middle of the last block, and the file cut inside a block.
cp "$mixed" "$out/damaged.mivex"
size=$(stat -c %s "$mixed")
printf '\377' | dd of="$out/damaged.mivex" bs=1 seek=$((size - 20)) conv=notrunc 2>/dev/null
head -c $((size - 9)) "$mixed" >"$out/truncated.mivex"
