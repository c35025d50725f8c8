#!/usr/bin/env bash
# Installs the Debian packages that building and testing mkmivex need, where missing.
set -euo pipefail

# clang and its runtime libraries (libFuzzer) build the fuzz targets in fuzz/.
# libdeflate, libfuse 3, nbdkit, libcurl, libssl-dev (libcrypto's SHA-256) and libsodium-dev
# (the minisign signatures of manifests) are libraries of the programs; fuse3, e2fsprogs,
# libnbd-bin (nbdcopy) and libnbd-dev (the tests' own NBD client) serve the tests, and so do
# lighttpd with its TLS module and openssl (the web server and its certificate), and minisign,
# which makes the keys and signatures the tests verify; python3 runs the tampering proxy in
# front of the web server, and curl tests that proxy.
# bash-completion names, through its pkg-config file, where the completions go, and its main
# script is what the completion test loads them into; lintian checks the Debian package.
# nlohmann-json3-dev, headers only, writes unmivex's JSON and reads it back in the tests.
# libsqlite3-dev keeps the persistent store of compressed blocks; liblmdb-dev is only for
# bench/block_store, which compares it with SQLite and plain files.
# With --build-only, only what building the programs and the filter needs (no tests), and
# the packages named after it: what scripts/demo.sh installs.
build_packages=(cmake g++ make pkg-config zlib1g-dev libdeflate-dev libfuse3-dev nbdkit-plugin-dev
  bash-completion nlohmann-json3-dev libcurl4-openssl-dev
  libssl-dev libsodium-dev libsqlite3-dev)
if [ "${1:-}" = --build-only ]; then
  shift
  packages=("${build_packages[@]}" "$@")
else
  packages=("${build_packages[@]}" fuse3 nbdkit libnbd-bin libnbd-dev e2fsprogs libgtest-dev
    xorriso libarchive-tools clang libclang-rt-dev tmux groff-base man-db dpkg-dev lintian
    lighttpd lighttpd-mod-openssl openssl minisign python3 curl liblmdb-dev "$@")
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
