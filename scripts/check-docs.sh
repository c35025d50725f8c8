#!/usr/bin/env bash
# Checks the man pages: groff and man format them without a single warning, each names
# the project's version, and each documents every option its program's getopt string has.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(mkmivex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "check-docs: no version in CMakeLists.txt" >&2; exit 1; }

failed=0
fail() {
  echo "check-docs: $*" >&2
  failed=1
}

# Prints the option letters of the getopt string that `file` defines as OPTION_STRING.
option_letters() {
  sed -n 's/.*OPTION_STRING\[\] = "\([^"]*\)".*/\1/p' "$1" | tr -d ':' | fold -w1
}

check_page() {
  local page=$1 source=$2 warnings
  # groff's "all" leaves out the macro and register warnings; "w" is really everything.
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "$page: groff failed"
  [ -z "$warnings" ] || fail "$page: groff warns:"$'\n'"$warnings"
  warnings=$(man --warnings=w -l "$page" 2>&1 >/dev/null) || fail "$page: man failed"
  [ -z "$warnings" ] || fail "$page: man warns:"$'\n'"$warnings"
  grep -q "^\.TH .*\"$(basename "$page" .1) $version\"" "$page" ||
    fail "$page: its .TH line does not name version $version"
  local letters
  letters=$(option_letters "$source")
  [ -n "$letters" ] || fail "$source: no OPTION_STRING found"
  for letter in $letters; do
    grep -Eq "^\.BI? \\\\-$letter( |\$)" "$page" || fail "$page: option -$letter is not described"
  done
}

check_page man/mkmivex.1 programs/mkmivex/command_line.cc
check_page man/unmivex.1 programs/unmivex/command_line.cc
check_page man/mivexfuse.1 programs/mivexfuse/command_line.cc

# The filter takes parameters, not options: each one it knows must be on its page.
filter_page=man/nbdkit-mivex-filter.1
filter_source=plugins/nbdkit/mivex_filter.cc
warnings=$(groff -man -ww -z "$filter_page" 2>&1) || fail "$filter_page: groff failed"
[ -z "$warnings" ] || fail "$filter_page: groff warns:"$'\n'"$warnings"
warnings=$(man --warnings=w -l "$filter_page" 2>&1 >/dev/null) || fail "$filter_page: man failed"
[ -z "$warnings" ] || fail "$filter_page: man warns:"$'\n'"$warnings"
grep -q "^\.TH .*\"nbdkit-mivex-filter $version\"" "$filter_page" ||
  fail "$filter_page: its .TH line does not name version $version"
parameters=$(grep -o 'key) != "[a-z-]*"' "$filter_source" | sed 's/.*"\(.*\)"/\1/')
[ -n "$parameters" ] || fail "$filter_source: no parameter found"
for parameter in $parameters; do
  grep -q "^\.BI $(echo "$parameter" | sed 's/-/\\\\-/g')= " "$filter_page" ||
    fail "$filter_page: parameter $parameter is not described"
done

[ "$failed" -eq 0 ] && echo "check-docs: man pages are clean"
exit "$failed"
