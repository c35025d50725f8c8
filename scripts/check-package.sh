#!/usr/bin/env bash
# Builds the Debian package the way a packager would, has lintian check it, unpacks it
# into a temporary root, and checks that what it installs works: the files are where they
# belong, the programs print the project's version, bash-completion finds their
# completions, and the installed mkmivex converts a small input into the image it must be.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-package
version=$(sed -n 's/^project(mkmivex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}

# A fresh tree each time, so that nothing left from an older build gets into the package.
# The compiler and linker take the flags a Debian package build gives them, every hardening
# feature included (the immediate binding of -z now as well), as dpkg-buildflags hands them.
rm -rf "$build"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(echo "$build"/mkmivex_"$version"_*.deb)
[ -f "$deb" ] || fail "no package built for version $version"

# Not a single error or warning from lintian; its informational tags are not asked for.
if ! report=$(lintian --fail-on error,warning "$deb" 2>&1) || grep -Eq '^[EW]: ' <<<"$report"; then
  fail "lintian finds fault with $deb:"$'\n'"$report"
fi

depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *zlib1g* ]] || fail "Depends lacks zlib1g: $depends"
[[ "$depends" == *libdeflate0* ]] || fail "Depends lacks libdeflate0: $depends"
[[ "$depends" == *libcurl4* ]] || fail "Depends lacks libcurl4 (mivexfuse reads over HTTP): $depends"
[[ "$depends" == *libssl3* ]] || fail "Depends lacks libssl3 (libcrypto records sound blocks): $depends"
[[ "$depends" == *libsodium23* ]] || fail "Depends lacks libsodium23 (manifests' signatures): $depends"

# The Description: a summary line, then an extended description whose every line starts
# with a space, a paragraph break being a lone " .".
description=$(dpkg-deb -f "$deb" Description)
summary=$(head -n 1 <<<"$description")
extended=$(tail -n +2 <<<"$description")
[ -n "$summary" ] && [ "${#summary}" -le 80 ] || fail "the summary line is empty or too long: $summary"
[ "$(wc -l <<<"$extended")" -ge 2 ] || fail "the Description has no extended description"
if grep -qv '^ ' <<<"$extended"; then
  fail "extended description lines must start with a space:"$'\n'"$extended"
fi
if grep -q '^ *$' <<<"$extended"; then
  fail "the extended description has an empty line where ' .' belongs"
fi
grep -qx ' \.' <<<"$extended" || fail "the extended description has no paragraph break ' .'"
awk 'length > 80 { exit 1 }' <<<"$description" || fail "a Description line is wider than 80 columns"

# The copyright file, in Debian's machine-readable format, with the licence of LICENSE.
contents=$(dpkg-deb -c "$deb")
grep -Eq '^-rw-r--r-- .* \./usr/share/doc/mkmivex/copyright$' <<<"$contents" ||
  fail "the package lacks /usr/share/doc/mkmivex/copyright, mode 0644"

# The same files through cmake --install, to a prefix of the user's choosing.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
root="$work/root"
dpkg-deb -x "$deb" "$root"
copyright="$root/usr/share/doc/mkmivex/copyright"
[ "$(head -n 1 "$copyright")" = \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file does not start with the Format line"
holder=$(sed -n 's/^Copyright (c) //p' LICENSE)
grep -qx "Files: \*" "$copyright" || fail "the copyright file has no 'Files: *' paragraph"
grep -qx "Copyright: $holder" "$copyright" || fail "the copyright file does not name '$holder'"
grep -qx "License: Expat" "$copyright" || fail "the copyright file does not name the Expat licence"
# The licence text, its indentation and full stops taken off, is LICENSE's word for word.
sed -n '/^License: Expat$/,/^$/p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' \
  >"$work/terms"
sed -n '/^Permission is hereby granted/,$p' LICENSE | cmp -s - "$work/terms" ||
  fail "the licence in the copyright file differs from LICENSE"
[ -f "$work/prefix/share/doc/mkmivex/copyright" ] || fail "cmake --install lacks the copyright file"

# The changelog: Debian's format, its latest entry the project's version, compressed as
# lintian wants it.
grep -Eq '^-rw-r--r-- .* \./usr/share/doc/mkmivex/changelog\.gz$' <<<"$contents" ||
  fail "the package lacks /usr/share/doc/mkmivex/changelog.gz, mode 0644"
changelog_version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "the changelog's latest entry is $changelog_version, not the project's $version"
gzip -dc "$root/usr/share/doc/mkmivex/changelog.gz" | cmp -s - packaging/changelog ||
  fail "the installed changelog differs from packaging/changelog"
[ -f "$work/prefix/share/doc/mkmivex/changelog.gz" ] || fail "cmake --install lacks the changelog"

programs=(mkmivex)
[ -x "$build/unmivex" ] && programs+=(unmivex)
programs+=(mivexfuse)
for program in "${programs[@]}"; do
  for file in "bin/$program" "share/man/man1/$program.1.gz"; do
    [ -f "$root/usr/$file" ] || fail "the package lacks /usr/$file"
    [ -f "$work/prefix/$file" ] || fail "cmake --install lacks $file"
  done
  [ "$("$root/usr/bin/$program" -V)" = "$program $version" ] ||
    fail "installed $program -V does not print '$program $version'"
  man -l "$root/usr/share/man/man1/$program.1.gz" 2>/dev/null | grep -q "^SYNOPSIS" ||
    fail "the installed man page of $program does not format"
done

# The pages of the image format and of its manifest, in section 5.
for format in mivex mivex-manifest mivex-trace; do
  [ -f "$root/usr/share/man/man5/$format.5.gz" ] || fail "the package lacks /usr/share/man/man5/$format.5.gz"
  [ -f "$work/prefix/share/man/man5/$format.5.gz" ] || fail "cmake --install lacks share/man/man5/$format.5.gz"
  man -l "$root/usr/share/man/man5/$format.5.gz" 2>/dev/null | grep -q "^DESCRIPTION" ||
    fail "the installed page $format.5 does not format"
done

# Only mivexfuse reads images over HTTP: mkmivex and unmivex do not link libcurl.
for program in mkmivex unmivex; do
  if [ -x "$root/usr/bin/$program" ] && readelf -d "$root/usr/bin/$program" | grep -q 'NEEDED.*libcurl'; then
    fail "$program links libcurl"
  fi
done

# The completions, where bash-completion's pkg-config file says, each found by
# bash-completion's own loader in the unpacked root under the program's name and
# offering the program's -V.
completionsdir=$(pkg-config --variable=completionsdir bash-completion)
prefix_completionsdir=${completionsdir#"$(pkg-config --variable=prefix bash-completion)"/}
bash_completion=$(pkg-config --variable=datadir bash-completion)/bash-completion/bash_completion
for program in "${programs[@]}"; do
  [ -f "$root$completionsdir/$program" ] || fail "the package lacks $completionsdir/$program"
  [ -f "$work/prefix/$prefix_completionsdir/$program" ] ||
    fail "cmake --install lacks $prefix_completionsdir/$program"
  offered=$(BASH_COMPLETION_USER_DIR=/nonexistent XDG_DATA_DIRS="$root/usr/share" \
    bash --norc --noprofile -c '
      source "$1" && __load_completion "$2" || exit 1
      [[ $(complete -p "$2") =~ -F\ ([^ ]+) ]] || exit 1
      COMP_WORDS=("$2" -V) COMP_CWORD=1 COMP_LINE="$2 -V" COMP_POINT=${#COMP_LINE}
      "${BASH_REMATCH[1]}" "$2" -V "$2" && echo "${COMPREPLY[*]}"' \
    bash "$bash_completion" "$program") || offered="(nothing loaded)"
  [ "$offered" = "-V" ] || fail "the installed completion of $program offers $offered for -V"
done

# 700 bytes in blocks of 512: two blocks, the second padded, an index of three entries.
head -c 700 /usr/share/common-licenses/GPL-3 >"$work/input"
status=0
"$root/usr/bin/mkmivex" -b 512 "$work/input" "$work/image" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "installed mkmivex ended with status $status"
[ "$(cat "$work/err")" = "Partial read (188 bytes of 512), padding with zeros." ] ||
  fail "installed mkmivex printed: $(cat "$work/err")"
be32() { od -An -tu1 -j "$1" -N 4 "$work/image" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }'; }
[ "$(head -c 10 "$work/image")" = "#!/bin/sh" ] || fail "the image does not start with its script"
[ "$(be32 128)" -eq 512 ] || fail "block size field is $(be32 128)"
[ "$(be32 132)" -eq 2 ] || fail "block count field is $(be32 132)"
[ "$(be32 136)" -eq 148 ] || fail "first block at $(be32 136)"
[ "$(be32 144)" -eq "$(stat -c %s "$work/image")" ] || fail "end offset is not the file's length"
if [ -x "$root/usr/bin/unmivex" ]; then
  "$root/usr/bin/unmivex" "$work/image" "$work/back"
  { cat "$work/input"; head -c 324 /dev/zero; } | cmp - "$work/back" ||
    fail "installed unmivex does not give the input back"
fi

# The nbdkit filter: in nbdkit's filter directory, with its man page, and serving the
# image made above as exactly what unmivex gives back.
filterdir=$(pkg-config --variable=filterdir nbdkit)
prefix_filterdir=${filterdir#"$(pkg-config --variable=prefix nbdkit)"/}
filter=nbdkit-mivex-filter
[ -f "$root$filterdir/$filter.so" ] || fail "the package lacks $filterdir/$filter.so"
[ -f "$work/prefix/$prefix_filterdir/$filter.so" ] || fail "cmake --install lacks $prefix_filterdir/$filter.so"
for file in "share/man/man1/$filter.1.gz"; do
  [ -f "$root/usr/$file" ] || fail "the package lacks /usr/$file"
  [ -f "$work/prefix/$file" ] || fail "cmake --install lacks $file"
done
man -l "$root/usr/share/man/man1/$filter.1.gz" 2>/dev/null | grep -q "^SYNOPSIS" ||
  fail "the installed man page of the filter does not format"
nbdkit -U - --filter="$root$filterdir/$filter.so" file "$work/image" \
  --run "nbdcopy \"\$uri\" '$work/served'" || fail "nbdkit with the installed filter failed"
{ cat "$work/input"; head -c 324 /dev/zero; } | cmp - "$work/served" ||
  fail "the installed filter does not serve the input"
programs+=("$filter")
echo "check-package: $deb installs and runs (${programs[*]})"
