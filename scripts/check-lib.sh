#!/usr/bin/env bash
# Checks that lib/ stays a library the programs stand on: no file in it includes a header
# from outside lib/, prints, looks at a terminal or scans an argument vector, and no
# build file links the library to a program's code. The top of the tree to check may be
# given; it is this one by default.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

failed=0
fail() {
  echo "check-lib: $*" >&2
  failed=1
}

mapfile -t files < <(find lib -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) | sort)
[ ${#files[@]} -gt 0 ] || { echo "check-lib: no sources in $PWD/lib" >&2; exit 1; }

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

for file in "${files[@]}"; do
  while IFS= read -r included; do
    if [[ $included != lib/* ]]; then
      fail "$file includes \"$included\", which is not in lib/"
    elif [ ! -f "$included" ]; then
      fail "$file includes \"$included\", which does not exist"
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  # A header of this tree named the other way, as <programs/x.h>, is caught too.
  while IFS= read -r included; do
    if [ -e "$included" ]; then
      fail "$file includes <$included>, a file of this tree outside lib/"
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p' "$file" |
    grep -v '^lib/' || true)
  for pattern in "${forbidden[@]}"; do
    if found=$(sed 's://.*$::' "$file" | grep -nE "$pattern"); then
      fail "$file: lib/ does not print, look at a terminal or scan options:"$'\n'"$found"
    fi
  done
done

# The library links only what it needs itself, never a program's code.
while IFS= read -r line; do
  fail "the library is linked to a program's code: $line"
done < <(find . \( -name 'build*' -o -name .git \) -prune -o -name CMakeLists.txt -print |
  xargs grep -nE 'target_link_libraries\([[:space:]]*mivex[[:space:]][^)]*(mivex_common|_program)' ||
  true)

[ "$failed" -eq 0 ] && echo "check-lib: lib/ (${#files[@]} files) reaches nowhere outside itself"
exit "$failed"
