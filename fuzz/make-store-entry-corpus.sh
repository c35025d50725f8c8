#!/usr/bin/env bash
# Makes the seeds of the block store's entry fuzz target in fuzz/corpus/store_entry/: each
# is a key (32 bytes) and then an entry as the store writes it (lib/store/store_entry.h),
# holding the blocks of a small image made by a built mkmivex (build/mkmivex unless MKMIVEX
# says otherwise), and a few that must be refused: torn, filed under another key, of
# another version, with a wrong checksum or a wrong length.
set -euo pipefail
cd "$(dirname "$0")/.."
mkmivex=${MKMIVEX:-build/mkmivex}
out=fuzz/corpus/store_entry
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

{ head -c 1500 README.md; head -c 1024 /dev/zero; } >"$work/in"
"$mkmivex" -b 512 "$work/in" "$work/image" 2>/dev/null
/usr/bin/python3 - "$work/image" "$out" <<'PY'
import hashlib, struct, sys, zlib
image = open(sys.argv[1], 'rb').read()
out = sys.argv[2]
blocksize, count = struct.unpack('>II', image[128:136])
starts = struct.unpack('>%dI' % (count + 1), image[136:136 + 4 * (count + 1)])

def entry(key, contents, version=1, length=None, damage=False):
    header = b'MVXB' + struct.pack('>I', version) + key
    header += struct.pack('>I', len(contents) if length is None else length)
    crc = zlib.crc32(contents, zlib.crc32(header))
    if damage:
        crc ^= 1
    return header + struct.pack('>I', crc) + contents

def seed(name, key, data):
    with open('%s/%s' % (out, name), 'wb') as f:
        f.write(key + data)

streams = [image[starts[n]:starts[n + 1]] for n in range(count)]
for n, stream in enumerate(streams):
    key = hashlib.sha256(stream).digest()
    seed('block-%d' % n, key, entry(key, stream))
key = hashlib.sha256(streams[0]).digest()
other = hashlib.sha256(b'another').digest()
seed('empty', key, entry(key, b''))
seed('torn', key, entry(key, streams[0])[:-7])
seed('header-only', key, entry(key, streams[0])[:48])
seed('another-key', other, entry(key, streams[0]))
seed('version-2', key, entry(key, streams[0], version=2))
seed('bad-checksum', key, entry(key, streams[0], damage=True))
seed('long-length', key, entry(key, streams[0], length=len(streams[0]) + 1))
PY
