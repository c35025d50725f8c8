# shellcheck shell=bash
# bench/common.sh: what the benchmark scripts share, sourced by bench/run.sh and
# bench/serve.sh: small helpers, the installation of missing packages, the benchmark ISO
# image (built once, cached in BENCH_DIR) and the PASS/FAIL lines of the targets.
#
# Settings it reads, as environment variables:
#     BENCH_DIR=/tmp/mkmivex-bench   where the ISO is cached and outputs go (outside the repo)
#     ISO_MB=800         wanted ISO size in MB (10^6 bytes); the ISO is reused while it exists

BENCH_DIR=${BENCH_DIR:-/tmp/mkmivex-bench}
ISO_MB=${ISO_MB:-800}
ISO=$BENCH_DIR/bench.iso

note() { printf '%s\n' "$*"; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }
# Float arithmetic and formatting through awk: calc 'expression'.
calc() { awk "BEGIN { printf \"%s\", $1 }" </dev/null; }
fmt() { awk -v v="$2" "BEGIN { printf \"$1\", v }" </dev/null; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# install_packages PACKAGE...: installs the Debian packages given, if any (as root).
install_packages() {
  (($#)) || return 0
  note "Installing missing packages: $*"
  [[ $(id -u) == 0 ]] || die "not root: install $* first"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# --- the ISO image ----------------------------------------------------------------------

# Bytes a path takes in an ISO image: every regular file rounded up to a 2048-byte sector.
iso_bytes() {
  find "$1" -type f -printf '%s\n' 2>/dev/null |
    awk '{ t += int(($1 + 2047) / 2048) * 2048 } END { printf "%d", t }'
}

# Greedy pick of system paths adding up to about $1 bytes. A path that does not fit whole
# is split into its entries; a path holding one already picked is always split.
PICKED=()
pick_paths() {
  local target=$1 total=0 queue=(/usr/bin /usr/sbin /usr/include /usr/share/man
    /usr/share/doc /usr/share/locale /usr/lib/x86_64-linux-gnu /usr/share /usr/lib)
  local p s c split
  while ((${#queue[@]})) && ((target - total > target / 100)); do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    [[ -e $p && ! -L $p && $p != *=* ]] || continue
    split=0
    for c in "${PICKED[@]}"; do
      [[ $p == "$c" || $p == "$c"/* ]] && continue 2      # already inside a picked path
      [[ $c == "$p"/* ]] && split=1                        # holds a picked path
    done
    s=$(iso_bytes "$p")
    ((s > 0)) || continue
    if ((split == 0 && total + s <= target)); then
      PICKED+=("$p")
      total=$((total + s))
    elif [[ -d $p ]]; then
      local kids=()
      mapfile -t kids < <(find "$p" -mindepth 1 -maxdepth 1 | LC_ALL=C sort)
      queue=("${kids[@]}" "${queue[@]}")
    fi
  done
}

# Builds the ISO (needs xorriso) unless it is cached; sets ISO_BYTES and ISO_MBF (its MB).
make_iso() {
  mkdir -p "$BENCH_DIR"
  if [[ -s $ISO ]]; then
    note "ISO image: $ISO (cached from an earlier run; remove it to build a new one)"
  else
    note "Building the ISO image of about $ISO_MB MB from system directories (once) ..."
    pick_paths $((ISO_MB * 1000000))
    local grafts=() p
    for p in "${PICKED[@]}"; do grafts+=("$p=$p"); done
    printf '%s\n' "${PICKED[@]}" >"$BENCH_DIR/iso-paths.txt"
    xorriso -as mkisofs -R -J -joliet-long -quiet -graft-points -V MKMIVEX_BENCH \
      -o "$ISO.part" "${grafts[@]}" >"$BENCH_DIR/xorriso.log" 2>&1 ||
      die "xorriso failed, see $BENCH_DIR/xorriso.log"
    mv "$ISO.part" "$ISO"
    note "ISO image: $ISO (${#PICKED[@]} paths, listed in $BENCH_DIR/iso-paths.txt)"
  fi
  ISO_BYTES=$(stat -c %s "$ISO")
  ISO_MBF=$(calc "$ISO_BYTES / 1e6")
  note "ISO size: $ISO_BYTES bytes = $(fmt %.1f "$ISO_MBF") MB = $(fmt %.1f "$(calc "$ISO_BYTES / 1048576")") MiB," \
    "$(((ISO_BYTES + 65535) / 65536)) blocks of 64 KiB"
}

# --- the programs -----------------------------------------------------------------------

# "build type X, source DIR at REV" of a binary in a CMake build tree, from its cache.
describe_build() {
  local cache type src rev
  cache=$(dirname "$1")/CMakeCache.txt
  [[ -f $cache ]] || { echo "not in a CMake build tree"; return 0; }
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:[A-Z]*=//p' "$cache")
  if rev=$(git -C "$src" rev-parse --short HEAD 2>/dev/null); then
    git -C "$src" diff --quiet HEAD -- lib programs 2>/dev/null || rev="$rev + uncommitted changes in lib/ or programs/"
  else
    rev="not a git checkout"
  fi
  echo "build type ${type:-none}, source $src at $rev"
}

# --- targets ----------------------------------------------------------------------------

# target NAME VALUE OP LIMIT: prints the ratio against its target as PASS, FAIL or SKIP.
TARGETS_FAILED=0
target() {
  local name=$1 value=$2 op=$3 limit=$4 verdict
  if [[ $value == n/a ]]; then
    verdict=SKIP
    value="n/a"
  elif awk -v v="$value" -v l="$limit" "BEGIN { exit !(v $op l) }" </dev/null; then
    verdict=PASS
  else
    verdict=FAIL
    TARGETS_FAILED=1
  fi
  printf '  %-4s  %-52s = %-7s (target %s %s)\n' "$verdict" "$name" "$value" "$op" "$limit"
}
