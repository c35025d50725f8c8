#!/usr/bin/env bash
# Sets up, builds, and converts a real ISO 9660 image made from a few system files.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

mkdir -p sample/tree
cp -r /etc/apt /usr/share/common-licenses sample/tree/ 2>/dev/null || true
cp /bin/ls /bin/bash sample/tree/
xorriso -as mkisofs -quiet -R -J -V MKMIVEX_SAMPLE -o sample/sample.iso sample/tree
build/mkmivex -v sample/sample.iso sample/sample.mivex
ls -l sample/sample.iso sample/sample.mivex
