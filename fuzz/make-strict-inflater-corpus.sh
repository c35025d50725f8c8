#!/usr/bin/env bash
# Makes the seeds of the strict inflater's fuzz target in fuzz/corpus/strict_inflater/:
# real blocks of small images made by a built mkmivex (build/mkmivex unless MKMIVEX says
# otherwise) at zlib's and libdeflate's levels, and the crafted streams of the tests
# (tests/support/crafted_streams.cc), where libdeflate and zlib judge a stream otherwise.
# Each seed is the block size (4 bytes, little-endian, less one) and then the stream; the
# seed of a stream that zlib refuses made to share a sound stream's CRC-32 sets the size's
# top bit and holds the sound stream first, after its length (4 bytes, little-endian).
set -euo pipefail
cd "$(dirname "$0")/.."
mkmivex=${MKMIVEX:-build/mkmivex}
out=fuzz/corpus/strict_inflater
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# One seed per block of an image: name-N.
split_blocks() {  # split_blocks IMAGE NAME
  /usr/bin/python3 - "$1" "$out/$2" <<'PY'
import struct, sys
image = open(sys.argv[1], 'rb').read()
blocksize, count = struct.unpack('>II', image[128:136])
starts = struct.unpack('>%dI' % (count + 1), image[136:136 + 4 * (count + 1)])
for n in range(count):
    with open('%s-%d' % (sys.argv[2], n), 'wb') as seed:
        seed.write(struct.pack('<I', blocksize - 1) + image[starts[n]:starts[n + 1]])
PY
}

{ head -c 1500 README.md; head -c 1024 /dev/zero; head -c 3000 README.md | gzip -9n | head -c 500; } >"$work/in"
for level in "-c 1" "-c 6" "-c 9" "-c 0" "-C 1" "-C 6" "-C 12"; do
  # shellcheck disable=SC2086
  "$mkmivex" -b 1024 $level "$work/in" "$work/image" 2>/dev/null
  split_blocks "$work/image" "block${level// /}"
done

cat >"$work/dump.cc" <<'CC'
#include <cstdio>
#include <string>
#include "support/crafted_streams.h"
int main(int, char** argv) {
  for (const auto& c : testing_support::crafted_streams()) {
    std::string name = argv[1];
    for (char ch : c.name) name += ch == ' ' || ch == ',' ? '-' : ch;
    FILE* f = std::fopen(name.c_str(), "wb");
    uint32_t size = static_cast<uint32_t>(c.inflated.size()) - 1;
    for (int i = 0; i < 4; i++) std::fputc((size >> (8 * i)) & 0xff, f);
    std::fwrite(c.stream.data(), 1, c.stream.size(), f);
    std::fclose(f);
  }
  testing_support::same_crc_streams pair = testing_support::same_crc_pair();
  FILE* f = std::fopen((std::string(argv[1]) + "same-crc-as-a-sound-stream").c_str(), "wb");
  uint32_t words[2] = {static_cast<uint32_t>(pair.inflated.size() - 1) | 1u << 31,
                       static_cast<uint32_t>(pair.sound.size())};
  for (uint32_t word : words) {
    for (int i = 0; i < 4; i++) std::fputc((word >> (8 * i)) & 0xff, f);
  }
  std::fwrite(pair.sound.data(), 1, pair.sound.size(), f);
  std::fwrite(pair.refused.data(), 1, pair.refused.size(), f);
  std::fclose(f);
}
CC
c++ -O1 -Itests -o "$work/dump" "$work/dump.cc" tests/support/crafted_streams.cc -lz
"$work/dump" "$out/crafted-"
