#!/usr/bin/env bash
# Checks the documentation:
#   - groff and man format every man page without a single warning, and each names the
#     project's version;
#   - each program's page describes every option of its getopt string and of its usage
#     text (PROGRAM --help, from the build tree), and no option the program lacks;
#   - the filter's page describes every parameter the filter knows;
#   - every link of README.md, HACKING.md and doc/*.md reaches a file, and a heading where
#     it names one, and every repository path and man page they name in `...` exists.
# BUILD_DIR (build unless set) is where the programs are: build them first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

version=$(sed -n 's/^project(mkmivex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "check-docs: no version in CMakeLists.txt" >&2; exit 1; }

failed=0
fail() {
  echo "check-docs: $*" >&2
  failed=1
}

# groff and man format `page` without a warning, and its .TH line names `title VERSION`.
check_formatting() {
  local page=$1 title=$2 warnings
  # groff's "all" leaves out the macro and register warnings; "w" is really everything.
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "$page: groff failed"
  [ -z "$warnings" ] || fail "$page: groff warns:"$'\n'"$warnings"
  warnings=$(man --warnings=w -l "$page" 2>&1 >/dev/null) || fail "$page: man failed"
  [ -z "$warnings" ] || fail "$page: man warns:"$'\n'"$warnings"
  grep -q "^\.TH .*\"$title $version\"" "$page" ||
    fail "$page: its .TH line does not name $title $version"
}

# Prints the options of the getopt string that `file` defines as OPTION_STRING, one a line.
getopt_options() {
  sed -n 's/.*OPTION_STRING\[\] = "\([^"]*\)".*/\1/p' "$1" | tr -d ':' | fold -w1 | sed 's/^/-/'
}

# Prints the options the usage text lists, one a line: the lines of `PROGRAM --help` that
# start with blanks and an option, as "  -j, --json  ..." or "\t-b blocksize ...".
usage_options() {
  { "$1" --help 2>&1 || true; } | grep -E '^[[:space:]]+-' |
    sed -E 's/^[[:space:]]+//; s/^(-[^ ,]+(, -[^ ,]+)*).*/\1/; s/, /\n/g'
}

# Prints the options that the OPTIONS section of `page` describes: the first word of each
# .B or .BI line that opens an entry (after .TP or .TQ), as the program spells it.
page_options() {
  awk '/^\.SH / { in_options = ($2 == "OPTIONS") ; next }
       in_options && /^\.T[PQ]/ { entry = 1; next }
       in_options && entry && /^\.BI? \\-/ { print $2 }
       { entry = 0 }' "$1" | sed 's/\\-/-/g'
}

check_program_page() {
  local program=$1 page=man/$1.1 source=programs/$1/command_line.cc
  check_formatting "$page" "$program"
  local binary=$build/$program
  if [ ! -x "$binary" ]; then
    fail "$binary: not built (run scripts/build.sh first), so its usage text is not checked"
    return
  fi
  local from_getopt from_usage known described option
  from_getopt=$(getopt_options "$source")
  [ -n "$from_getopt" ] || fail "$source: no OPTION_STRING found"
  from_usage=$(usage_options "$binary")
  [ -n "$from_usage" ] || fail "$binary --help lists no option"
  known=$(sort -u <<<"$from_getopt"$'\n'"$from_usage")
  described=$(page_options "$page")
  for option in $known; do
    grep -qxF -- "$option" <<<"$described" || fail "$page: option $option is not described"
  done
  for option in $described; do
    grep -qxF -- "$option" <<<"$known" ||
      fail "$page: describes $option, which neither $binary --help nor $source has"
  done
}

check_program_page mkmivex
check_program_page unmivex
check_program_page mivexfuse

# The filter takes parameters, not options: each one it knows must be on its page.
filter_page=man/nbdkit-mivex-filter.1
filter_source=plugins/nbdkit/mivex_filter.cc
check_formatting "$filter_page" nbdkit-mivex-filter
parameters=$(grep -oE 'name [!=]= "mivex-[a-z-]*"' "$filter_source" | sed 's/.*"\(.*\)"/\1/' |
  sort -u)
[ -n "$parameters" ] || fail "$filter_source: no parameter found"
for parameter in $parameters; do
  grep -q "^\.BI $(echo "$parameter" | sed 's/-/\\\\-/g')= " "$filter_page" ||
    fail "$filter_page: parameter $parameter is not described"
done

# The pages of the image format and of its manifest belong to the project rather than to
# one program.
check_formatting man/mivex.5 mkmivex
check_formatting man/mivex-manifest.5 mkmivex
check_formatting man/mivex-trace.5 mkmivex

# Prints the anchors GitHub gives the headings of a Markdown file: lowercased, anything but
# letters, digits, blanks, - and _ dropped, blanks made -.
heading_anchors() {
  grep -E '^#+ ' "$1" | sed -E 's/^#+ +//' | tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

check_markdown() {
  local file=$1 dir target path anchor name
  dir=$(dirname "$file")
  # Links and images: [text](target) and ![text](target), leaving out other sites.
  while read -r target; do
    case $target in http://* | https://* | mailto:*) continue ;; esac
    path=${target%%#*}
    anchor=
    [[ "$target" == *#* ]] && anchor=${target#*#}
    if [ -z "$path" ]; then
      path=$file
    else
      path=$dir/$path
      [ -e "$path" ] || { fail "$file: link to $target: no such file"; continue; }
    fi
    if [ -n "$anchor" ] && ! heading_anchors "$path" | grep -qxF -- "$anchor"; then
      fail "$file: link to $target: no such heading in $path"
    fi
  done < <(grep -oE '\]\([^) ]+\)' "$file" | sed -E 's/^\]\((.*)\)$/\1/')
  # Paths of this repository named in `...`, but for patterns and placeholders.
  while read -r path; do
    case $path in *'*'* | *'<'* | *NAME* | *TARGET* | *PROGRAM* | *'$'* | *'{'*) continue ;; esac
    [ -e "$path" ] || [ -e "$dir/$path" ] || fail "$file: names \`$path\`, which does not exist"
  done < <(grep -oE '`(\.ci|bench|completion|doc|fuzz|lib|man|packaging|plugins|programs|scripts|tests)/[^` ]*`' "$file" |
    tr -d '`' | grep -v '^build')
  # The project's own man pages named as NAME(SECTION).
  while read -r name; do
    [ -e "man/${name%%(*}.$(sed -E 's/.*\(([0-9])\)/\1/' <<<"$name")" ] ||
      fail "$file: names $name, which has no page in man/"
  done < <(grep -oE '\b(mkmivex|unmivex|mivexfuse|nbdkit-mivex-filter|mivex-manifest|mivex-trace|mivex)\([0-9]\)' "$file" | sort -u)
}

for file in README.md HACKING.md doc/*.md; do
  check_markdown "$file"
done

[ "$failed" -eq 0 ] && echo "check-docs: man pages, option lists and links are true"
exit "$failed"
