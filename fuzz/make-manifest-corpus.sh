#!/usr/bin/env bash
# Makes the seeds of the manifest's fuzz target in fuzz/corpus/manifest/: the manifest of a
# small image made by a built mkmivex and unmivex (build/ unless MKMIVEX and UNMIVEX say
# otherwise), with a fresh minisign key and its prehashed and legacy signatures, and a few
# seeds spoilt in the ways the tests refuse (another key, a truncated manifest, an altered
# trusted comment). Each seed is the public key file and the signature file, each after its
# length (2 bytes, little-endian), then the manifest.
set -euo pipefail
cd "$(dirname "$0")/.."
mkmivex=${MKMIVEX:-build/mkmivex}
unmivex=${UNMIVEX:-build/unmivex}
out=fuzz/corpus/manifest
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

{ head -c 3000 README.md; head -c 2048 /dev/zero; } >"$work/in"
"$mkmivex" -b 1024 "$work/in" "$work/image" 2>/dev/null
"$unmivex" --make-manifest "$work/image.manifest" "$work/image"
minisign -G -W -p "$work/key.pub" -s "$work/key.key" </dev/null >/dev/null
minisign -G -W -p "$work/other.pub" -s "$work/other.key" </dev/null >/dev/null
minisign -S -s "$work/key.key" -m "$work/image.manifest" -x "$work/prehashed.minisig" \
  -t "seed" </dev/null >/dev/null
minisign -S -l -s "$work/key.key" -m "$work/image.manifest" -x "$work/legacy.minisig" \
  -t "seed" </dev/null >/dev/null

seed() {  # seed NAME KEY SIGNATURE MANIFEST
  /usr/bin/python3 - "$out/$1" "$2" "$3" "$4" <<'PY'
import struct, sys
out, key, signature, manifest = sys.argv[1:]
parts = [open(key, 'rb').read(), open(signature, 'rb').read()]
with open(out, 'wb') as seed:
    for part in parts:
        seed.write(struct.pack('<H', len(part)) + part)
    seed.write(open(manifest, 'rb').read())
PY
}

seed prehashed "$work/key.pub" "$work/prehashed.minisig" "$work/image.manifest"
seed legacy "$work/key.pub" "$work/legacy.minisig" "$work/image.manifest"
seed another-key "$work/other.pub" "$work/prehashed.minisig" "$work/image.manifest"
head -c 200 "$work/image.manifest" >"$work/truncated.manifest"
seed truncated-manifest "$work/key.pub" "$work/prehashed.minisig" "$work/truncated.manifest"
sed 's/^trusted comment: seed$/trusted comment: seeds/' "$work/prehashed.minisig" >"$work/altered.minisig"
seed altered-trusted-comment "$work/key.pub" "$work/altered.minisig" "$work/image.manifest"
tr '\n' '\r' <"$work/prehashed.minisig" >"$work/carriage-returns.minisig"
seed carriage-returns "$work/key.pub" "$work/carriage-returns.minisig" "$work/image.manifest"
