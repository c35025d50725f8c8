#!/usr/bin/env bash
# Makes the seeds of the trace's fuzz target in fuzz/corpus/trace/: a trace written by hand
# in the format mivexfuse --record writes (man/mivex-trace.5), one with a root digest, and
# a few spoilt in the ways the tests refuse (cut short, a block past the end, a block named
# twice, a count that lies, another version).
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus/trace
mkdir -p "$out"
digest=$(printf 'header' | sha256sum | cut -c1-64)
image="image 204236 $digest 4fea4a8ae17deeed"
sound="mivex-trace 1
$image
blocks 65536 16
15 11368
0 12012
1 12013
2 40000
7 47185
end 5"
printf '%s\n' "$sound" >"$out/sound"
printf '%s\n' "$sound" | sed "2a root $(printf root | sha256sum | cut -c1-64)" >"$out/root"
printf '%s\n' "$sound" | head -c 90 >"$out/cut-short"
printf '%s\n' "$sound" | sed 's/^7 47185$/16 47185/' >"$out/past-the-end"
printf '%s\n' "$sound" | sed 's/^7 47185$/0 47185/' >"$out/named-twice"
printf '%s\n' "$sound" | sed 's/^end 5$/end 4/' >"$out/count-lies"
printf '%s\n' "$sound" | sed 's/^mivex-trace 1$/mivex-trace 2/' >"$out/version-2"
