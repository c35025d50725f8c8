#!/usr/bin/env bash
# Checks that the tree keeps its layout. lib/ is in folders by role, each a static
# library of its own (lib/CMakeLists.txt), and a folder includes only itself and the
# folders below it:
#   format  the image's layout, the header and index checks, I/O, the inflating of a
#           block and the ordered pipeline; includes only itself
#   trust   manifests of block digests and their minisign signatures; format
#   build   making an image (mkmivex); format
#   check   reading an image once, in order, to check and extract it (unmivex); format, trust
#   serve   random access through a cache and read-ahead (mivexfuse, the filter); format,
#           trust
#   http    reading an image from a web server; format, and nothing else of lib/
#   store   the persistent store of compressed blocks on disk; format, and nothing else
# lib/ includes nothing from outside itself and never prints, looks at a terminal or scans
# an argument vector. A program or plugin includes only lib/, programs/common/ and its own
# folder; programs/common/, which links no part of the library, includes only itself. No
# build file links the library to a program's code, and neither mkmivex nor unmivex links
# the serving or the http library: their link lines in the CMake files, and in the build
# tree when there is one (build/, or the one given as second argument), name neither. The
# top of the tree to check may be given; it is this one by default.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"
build_tree=${2:-build}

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

# The folders of lib/, each with those it may include besides itself.
declare -A folders_below=(
  [format]=""
  [trust]="format"
  [build]="format"
  [check]="format trust"
  [serve]="format trust"
  [http]="format"
  [store]="format"
)

# The folder of lib/ that `file` lies in: lib/serve/x.h is in serve.
lib_folder() {
  local rest=${1#lib/}
  if [[ $rest == */* ]]; then
    echo "${rest%%/*}"
  fi
}

folder_may_include() {
  local from to below
  from=$(lib_folder "$1")
  to=$(lib_folder "$2")
  [[ -n $from && -n $to ]] || return 1
  [[ $from == "$to" ]] && return 0
  for below in ${folders_below[$from]:-}; do
    [[ $below == "$to" ]] && return 0
  done
  return 1
}

for file in "${lib_files[@]}"; do
  folder=$(lib_folder "$file")
  if [[ -z $folder || ! -v folders_below[$folder] ]]; then
    fail "$file lies in no folder of lib/ that this script knows (${!folders_below[*]})"
  fi
done

for file in "${lib_files[@]}"; do
  while IFS= read -r included; do
    if [[ $included != lib/* || ! -f $included ]]; then
      fail "$file includes $included, which is not a file of lib/"
    elif ! folder_may_include "$file" "$included"; then
      folder=$(lib_folder "$file")
      fail "$file includes $included: lib/$folder/ includes only itself" \
        "${folders_below[$folder]:+and ${folders_below[$folder]}}"
    fi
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
    # What the programs share links no part of the library, and so includes none.
    if [[ $folder == programs/common ]]; then
      check_includes "$file" "$folder/"
    else
      check_includes "$file" lib/ programs/common/ "$folder/"
    fi
  done
  program_count=$((program_count + 1))
done

# Every target_link_libraries call of the CMake files, one a line, its arguments
# separated by single spaces: "target item item ...".
link_calls() {
  find . \( -path './build*' -o -name .git \) -prune -o -name CMakeLists.txt -exec cat {} + |
    sed 's/#.*$//' | tr '\n' ' ' |
    grep -oE 'target_link_libraries\([^)]*\)' |
    sed -E 's/^target_link_libraries\(//; s/\)$//; s/[[:space:]]+/ /g; s/^ //; s/ $//' |
    sed -E 's/ (PUBLIC|PRIVATE|INTERFACE)( |$)/ /g'
}
mapfile -t links < <(link_calls)
[ ${#links[@]} -gt 0 ] || fail "no target_link_libraries in the CMake files"

# What `target` links, directly or through the targets it links.
linked_by() {
  local -A seen=()
  local queue=("$1") target line item
  while [ ${#queue[@]} -gt 0 ]; do
    target=${queue[0]}
    queue=("${queue[@]:1}")
    for line in "${links[@]}"; do
      [[ ${line%% *} == "$target" ]] || continue
      for item in ${line#* }; do
        if [[ -z ${seen[$item]:-} ]]; then
          seen[$item]=1
          echo "$item"
          queue+=("$item")
        fi
      done
    done
  done
}

# The library links only what it needs itself, never a program's code.
for library in mivex_format mivex_trust mivex_build mivex_check mivex_serve mivex_http mivex_store; do
  while IFS= read -r item; do
    if [[ $item == mivex_common || $item == *_program ]]; then
      fail "the library $library is linked to a program's code: $item"
    fi
  done < <(linked_by "$library")
done

# Only the programs that serve images link the serving library, and libcurl through the
# http library: mkmivex and unmivex stay small and never reach the network.
for program in mkmivex unmivex; do
  mapfile -t linked < <(linked_by "$program")
  [ ${#linked[@]} -gt 0 ] || fail "$program links nothing in the CMake files"
  for item in "${linked[@]}"; do
    if [[ $item == mivex_serve || $item == mivex_http || $item == mivex_store ||
      $item == PkgConfig::LIBCURL ]]; then
      fail "$program is linked to the serving, store or http library: $item"
    fi
  done
  # The link command CMake wrote, when the tree has been built.
  link_command=$build_tree/programs/CMakeFiles/$program.dir/link.txt
  if [ -f "$link_command" ] && grep -qE 'libmivex_(serve|http|store)\.a|-lcurl|libcurl' "$link_command"; then
    fail "$program's link command names the serving, store or http library: $link_command"
  fi
done

[ "$failed" -eq 0 ] &&
  echo "check-layout: lib/ (${#lib_files[@]} files in ${#folders_below[@]} folders) and programs/," \
    "plugins/ ($program_count folders) keep to their own; mkmivex and unmivex link no serving" \
    "or http library"
exit "$failed"
