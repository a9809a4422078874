#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package of the suite in an already built build folder,
# checks it with lintian (no errors allowed), installs it, runs every
# installed program on a generated recording, checks that the manual
# pages, the bash completion, the copyright file and the changelog are
# found, and removes the package again. Exits non-zero on the first
# failure.
#
# Usage (as root): check-package.sh BUILD_DIR
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
programs=(gainflux clarifon lanesplit)
command -v lintian >/dev/null || {
    echo "check-package: lintian is not installed (Debian package lintian)" >&2
    exit 1
}

fail() {
    echo "check-package: $*" >&2
    exit 1
}

work=$(mktemp -d)
installed=0
cleanup() {
    if ((installed)); then
        dpkg -r sonivex >/dev/null || echo "check-package: dpkg -r sonivex failed" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "== building the package in $build"
rm -f "$build"/sonivex_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/sonivex_*.deb)
[[ -f ${debs[0]} && ${#debs[@]} -eq 1 ]] || fail "expected one sonivex_*.deb in $build"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)

# lintian: errors fail the check; warnings and notes are shown.
echo "== lintian $deb"
lintian_status=0
lintian --display-info --fail-on error "$deb" || lintian_status=$?
((lintian_status == 0)) || fail "lintian reports errors (status $lintian_status)"
echo "== installing $deb (version $version)"
dpkg -i "$deb"
installed=1

cd "$work"
"$build/bin/makesignal" song.wav 1
in_size=$(stat -c %s song.wav)
data_size=$((in_size - 44))

# check_wave FILE SIZE: FILE is a RIFF/WAVE file of SIZE bytes.
check_wave() {
    [[ -f $1 ]] || fail "$1 was not written"
    [[ $(head -c 4 "$1") == RIFF && $(dd if="$1" bs=1 skip=8 count=4 2>/dev/null) == WAVE ]] ||
        fail "$1 is not a RIFF/WAVE file"
    local size
    size=$(stat -c %s "$1")
    [[ $size -eq $2 ]] || fail "$1 has $size bytes, expected $2"
}

for program in "${programs[@]}"; do
    path=/usr/bin/$program
    [[ -x $path ]] || fail "$path is not installed"
    text=$("$path" --version)
    first=${text%%$'\n'*}
    [[ $first == "$program (sonivex) $version" ]] ||
        fail "$path --version says \"$first\", expected \"$program (sonivex) $version\""
    echo "$first"

    out=$("$path" song.wav)
    [[ ${out%%$'\n'*} == song.wav && $out != *"is not a wave file."* ]] ||
        fail "$path song.wav printed \"$out\""
done
# The 16-bit stereo input gives outputs of its own size, and two mono
# files of half its data.
check_wave waveout-0-damp.wav "$in_size"
check_wave waveout-0-enh.wav "$in_size"
check_wave waveout-0-ch0.wav $((44 + data_size / 2))
check_wave waveout-0-ch1.wav $((44 + data_size / 2))
echo "== outputs written: $(ls waveout-*.wav | tr '\n' ' ')"

for program in "${programs[@]}"; do
    page=$(man -w "$program") || fail "man -w $program finds no page"
    [[ $page == /usr/share/man/man1/$program.1* ]] || fail "man -w $program gives $page"
    echo "manual page: $page"
    completion=/usr/share/bash-completion/completions/$program
    [[ -f $completion ]] || fail "$completion is not installed"
    bash -c "source '$completion' && complete -p $program" >/dev/null ||
        fail "$completion does not register a completion for $program"
done

# The copyright file names the holder and year of the programs' version
# text (a "Copyright (C) YEAR HOLDER" line; until the text has one, the
# CopyrightYear and CopyrightHolder that SonivexStartUp sets) and the
# licence; the changelog's newest entry is this version.
doc=/usr/share/doc/sonivex
[[ -f $doc/copyright ]] || fail "$doc/copyright is not installed"
head -n 1 "$doc/copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$doc/copyright is not in the machine-readable format"
version_text=$(/usr/bin/gainflux --version)
notice=$(sed -n 's/^Copyright \((C) \)\{0,1\}\([0-9][-0-9, ]*[0-9]\) \(.*\)$/\2 \3/p' <<<"$version_text" | head -n 1)
if [[ -z $notice ]]; then
    year=$(grep -rhoE 'CopyrightYear = "[^"]*"' "$source_dir/toolbase" 2>/dev/null | head -n 1 | cut -d'"' -f2 || true)
    holder=$(grep -rhoE 'CopyrightHolder = "[^"]*"' "$source_dir/toolbase" 2>/dev/null | head -n 1 | cut -d'"' -f2 || true)
    [[ -n $year && -n $holder ]] && notice="$year $holder"
fi
if [[ -n $notice ]]; then
    grep -qxF "Copyright: $notice" "$doc/copyright" || fail "$doc/copyright does not have \"Copyright: $notice\""
else
    echo "check-package: no copyright year and holder found to compare with $doc/copyright"
fi
# The licence is that of LICENSE in the source tree, named by its Debian
# short name, its text pointed to where Debian keeps it.
head -n 3 "$source_dir/LICENSE" | grep -qF 'Apache License' || fail "$source_dir/LICENSE is not the Apache License"
grep -qxF 'License: Apache-2.0' "$doc/copyright" || fail "$doc/copyright does not give \"License: Apache-2.0\""
grep -qF '"/usr/share/common-licenses/Apache-2.0"' "$doc/copyright" ||
    fail "$doc/copyright does not point to /usr/share/common-licenses/Apache-2.0"
echo "copyright: $(grep '^Copyright:' "$doc/copyright") / $(grep -m 1 '^License:' "$doc/copyright")"
[[ -f $doc/changelog.gz ]] || fail "$doc/changelog.gz is not installed"
top=$(zcat "$doc/changelog.gz" | head -n 1)
[[ $top == "sonivex ($version) "* ]] || fail "the changelog begins with \"$top\", not with version $version"
echo "changelog: $top"

echo "== removing the package"
dpkg -r sonivex
installed=0
for program in "${programs[@]}"; do
    [[ ! -e /usr/bin/$program ]] || fail "/usr/bin/$program is left after dpkg -r"
done
echo "check-package: passed"
