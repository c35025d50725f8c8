#!/usr/bin/env bash
# Checks that the tree keeps its layout: lib/ includes nothing from outside itself and
# never prints, looks at a terminal or scans an argument vector; the format library leaves
# lib/http/ (libcurl's side) alone; a program or plugin includes only lib/, programs/common/
# and its own folder; and no build file links the library to a program's code, nor the
# http library to mkmivex or unmivex. The top of the tree to check may be given; it is this one by default.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

failed=0
fail() {
  echo "check-layout: $*" >&2
  failed=1
}

sources_in() {
  find "$1" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) | sort
}

quoted_includes() {
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"
}

# A header of this tree named the other way, as <programs/x.h>, counts as well.
tree_includes_in_brackets() {
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p' "$1" |
    while IFS= read -r included; do
      if [ -e "$included" ]; then
        echo "$included"
      fi
    done
}

# Fails for every include in `file` that starts with none of the allowed folders. A
# header named without a folder is one the build generates.
check_includes() {
  local file=$1
  shift
  local included prefix allowed
  while IFS= read -r included; do
    allowed=0
    [[ $included == */* ]] || allowed=1
    for prefix in "$@"; do
      [[ $included == "$prefix"* ]] && allowed=1
    done
    [ "$allowed" -eq 1 ] || fail "$file includes $included, which is outside ${*}"
  done < <(quoted_includes "$file"; tree_includes_in_brackets "$file")
}

mapfile -t lib_files < <(sources_in lib)
[ ${#lib_files[@]} -gt 0 ] || { echo "check-layout: no sources in $PWD/lib" >&2; exit 1; }

# What lib/ may not do, as extended regular expressions over code with its // comments
# taken off: print, or write to the standard streams; ask about a terminal; scan options.
forbidden=(
  '\b(printf|fprintf|vprintf|vfprintf|dprintf|vdprintf|puts|fputs|putc|fputc|putchar|perror|psignal)[[:space:]]*\('
  '\b(err|errx|warn|warnx|verr|verrx|vwarn|vwarnx)[[:space:]]*\('
  'std::(cout|cerr|clog|wcout|wcerr)\b'
  '\b(stdout|stderr|STDOUT_FILENO|STDERR_FILENO)\b'
  '\bwrite[[:space:]]*\([[:space:]]*[12][[:space:]]*,'
  '\b(isatty|ttyname|tcgetattr|getopt|getopt_long|getopt_long_only)[[:space:]]*\('
  '\b(optind|optarg|opterr|optopt)\b'
)

for file in "${lib_files[@]}"; do
  while IFS= read -r included; do
    [[ $included == lib/* ]] && [ -f "$included" ] ||
      fail "$file includes $included, which is not a file of lib/"
    [[ $file != lib/http/* && $included == lib/http/* ]] &&
      fail "$file includes $included: the format library does not know the http library"
  done < <(quoted_includes "$file"; tree_includes_in_brackets "$file")
  for pattern in "${forbidden[@]}"; do
    if found=$(sed 's://.*$::' "$file" | grep -nE "$pattern"); then
      fail "$file: lib/ does not print, look at a terminal or scan options:"$'\n'"$found"
    fi
  done
done

program_count=0
for folder in programs/*/ plugins/*/; do
  folder=${folder%/}
  mapfile -t files < <(sources_in "$folder")
  for file in "${files[@]}"; do
    check_includes "$file" lib/ programs/common/ "$folder/"
  done
  program_count=$((program_count + 1))
done

# The library links only what it needs itself, never a program's code.
while IFS= read -r line; do
  fail "the library is linked to a program's code: $line"
done < <(find . \( -name 'build*' -o -name .git \) -prune -o -name CMakeLists.txt -print |
  xargs grep -nE 'target_link_libraries\([[:space:]]*mivex[[:space:]][^)]*(mivex_common|_program)' ||
  true)

# Only the programs that serve images link libcurl, through the http library.
while IFS= read -r line; do
  fail "mkmivex, unmivex or the format library is linked to the http library: $line"
done < <(find . \( -name 'build*' -o -name .git \) -prune -o -name CMakeLists.txt -print |
  xargs grep -nE 'target_link_libraries\([[:space:]]*(mivex|mivex_common|mkmivex|mkmivex_program|unmivex|unmivex_program)[[:space:]][^)]*mivex_http' ||
  true)

[ "$failed" -eq 0 ] &&
  echo "check-layout: lib/ (${#lib_files[@]} files) and programs/, plugins/ ($program_count folders) keep to their own"
exit "$failed"
