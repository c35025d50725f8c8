#!/usr/bin/env bash
# Builds mkmivex into build/ (optimised, with the tests). MKMIVEX_WERROR=ON (as in CI)
# makes any compiler warning an error; MKMIVEX_TESTS=OFF leaves the tests out (and the next
# run without it puts them back).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING="${MKMIVEX_TESTS:-ON}" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="${MKMIVEX_WERROR:-OFF}" >/dev/null
cmake --build build -j "$(nproc)"
