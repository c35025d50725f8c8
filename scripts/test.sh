#!/usr/bin/env bash
# Builds mkmivex and runs every test, the large-input ones included.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
