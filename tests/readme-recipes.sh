#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one recipe of README.md's "Large collections in parallel" exactly as
# README prints it, on a folder of generated recordings, and compares every
# output with what the program writes when run on that input on its own.
#
# A recipe is the indented code block between "<!-- recipe NAME -->" and
# "<!-- /recipe -->" in README.md; the block named "setup" runs before it,
# in the same shell, from a folder holding "recordings". Each recipe runs
# under sh and under bash. The recipe for several machines ("ssh") runs
# with a stand-in for ssh (PARALLEL_SSH) that plays each host as a folder
# of its own on this machine.
#
# Usage: readme-recipes.sh README.md BINDIR RECIPE
# Exit status: 0 passed, 1 failed, 77 skipped (GNU parallel or rsync is
# not installed and the recipe needs it).
set -euo pipefail

if [[ $# -ne 3 ]]; then
    echo "usage: $0 README.md BINDIR RECIPE" >&2
    exit 2
fi
readme=$1
bin=$(cd "$2" && pwd)
recipe=$3
programs=(gainflux clarifon lanesplit)

fail() {
    echo "readme-recipes: $recipe: $*" >&2
    exit 1
}
skip() {
    echo "readme-recipes: $recipe: skipped: $*"
    exit 77
}

# block NAME: the code of README's recipe NAME, its 4-space indent removed.
block() {
    awk -v name="$1" '
        $0 == "<!-- recipe " name " -->" { inside = 1; found = 1; next }
        inside && $0 == "<!-- /recipe -->" { inside = 0; next }
        inside && /^    / { print substr($0, 5); next }
        inside && !/^[ \t]*$/ { print "readme-recipes: recipe " name ": a line outside the code block: " $0 > "/dev/stderr"; bad = 1 }
        END { if (!found || inside || bad) exit 1 }' "$readme"
}

setup_code=$(block setup) || fail "README has no well-formed recipe \"setup\""
code=$(block "$recipe") || fail "README has no well-formed recipe \"$recipe\""
[[ -n $setup_code && -n $code ]] || fail "the recipe or its setup is empty"

# The program the recipe runs: exactly one of the three.
used=()
for program in "${programs[@]}"; do
    if grep -qw "$program" <<<"$code"; then used+=("$program"); fi
done
[[ ${#used[@]} -eq 1 ]] || fail "the recipe names ${#used[@]} of the programs (${used[*]-}), expected one"
program=${used[0]}

if grep -qw parallel <<<"$code"; then
    parallel --version 2>/dev/null | grep -q 'GNU parallel' || skip "GNU parallel is not installed"
fi
if [[ $recipe == ssh ]]; then
    rsync --version >/dev/null 2>&1 || skip "rsync is not installed"
    perl -e 1 2>/dev/null || skip "perl is not installed"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The recordings: two folders holding the same name, an upper-case and a
# mixed-case extension, a file directly in the folder, names with spaces,
# quotes, a dollar sign and a leading dash, a folder whose name ends in
# .wav, and files that are no recordings.
master=$work/master
mkdir -p "$master/live" "$master/studio" "$master/field trip/day 1" "$master/old.wav" "$master/misc"
n=0
for rel in live/song.wav studio/song.wav "field trip/day 1/Take 1.WAV" "field trip/Intro.Wav" top.wav \
           "studio/-loud.wav" "misc/it's \$HOME.wav" old.wav/inner.wav; do
    n=$((n + 1))
    "$bin/makesignal" "$master/$rel" 0.3 "$n" || fail "makesignal could not write $rel"
done
echo "not a recording" >"$master/misc/notes.txt"
"$bin/makesignal" "$master/misc/song.wav.bak" 0.1 99

# The expected outputs: the program run on each input on its own, in a
# folder named after the input's path without its extension.
expected=$work/expected
while IFS= read -r -d '' rel; do
    dir=$expected/${rel%.*}
    mkdir -p "$dir"
    (cd "$dir" && "$bin/$program" "$master/$rel" >/dev/null) || fail "$program $rel failed when run on its own"
done < <(cd "$master" && find . -type f -iname '*.wav' -printf '%P\0')
inputs=$(cd "$master" && find . -type f -iname '*.wav' | wc -l)
outputs=$(find "$expected" -type f | wc -l)
[[ $inputs -eq 8 && $outputs -ge $inputs ]] || fail "expected 8 inputs and an output for each, have $inputs and $outputs"

# The stand-in for ssh: the host is a folder under $FAKESSH_ROOT, which
# is its login (and home) folder; the command runs there under bash, as
# the login shell would run it, with HOME and SHELL set as a login sets
# them (GNU parallel's remote side runs each job with $SHELL).
fakessh=$work/fakessh
cat >"$fakessh" <<'EOF'
#!/bin/sh
while [ $# -gt 0 ]; do
    case $1 in
        -l|-p|-o|-S|-i|-F|-E|-O|-J) shift 2 ;;
        --) shift; break ;;
        -*) shift ;;
        *) break ;;
    esac
done
host=$1
shift
[ "${1-}" = -- ] && shift
mkdir -p "$FAKESSH_ROOT/$host" && cd "$FAKESSH_ROOT/$host" && HOME=$PWD SHELL=/bin/bash exec bash -c "$*"
EOF
chmod +x "$fakessh"

# wave_ok FILE: FILE starts with a RIFF/WAVE header.
wave_ok() {
    [[ $(head -c 4 "$1") == RIFF && $(dd if="$1" bs=1 skip=8 count=4 2>/dev/null) == WAVE ]]
}

for shell in sh bash; do
    run=$work/run-$shell
    mkdir -p "$run/home"
    cp -a "$master" "$run/recordings"
    printf '%s\n%s\n' "$setup_code" "$code" >"$work/recipe-$shell.sh"
    status=0
    (cd "$run" && HOME=$run/home PATH=$bin:$PATH PARALLEL_SSH=$fakessh FAKESSH_ROOT=$run/hosts \
        "$shell" "$work/recipe-$shell.sh") >"$work/output-$shell" 2>&1 || status=$?
    if [[ $status -ne 0 ]]; then
        cat "$work/output-$shell" >&2
        fail "under $shell the recipe exited with status $status"
    fi
    if grep -q 'is not a wave file' "$work/output-$shell"; then
        cat "$work/output-$shell" >&2
        fail "under $shell the program failed a file"
    fi
    # Inputs untouched, nothing written beside the two folders (and the
    # stand-in hosts, which hold nothing once cleaned up).
    diff -r "$master" "$run/recordings" >&2 || fail "under $shell the recipe changed the recordings folder"
    extra=$(cd "$run" && ls -A | grep -vxE 'recordings|enhanced|home|hosts' || true)
    [[ -z $extra ]] || fail "under $shell the recipe wrote beside the output folder: $extra"
    if [[ -d $run/hosts ]]; then
        left=$(find "$run/hosts" -type f | head -5)
        [[ -z $left ]] || fail "under $shell files were left on the hosts: $left"
    fi
    # Every output present, a WAVE file, the same bytes as the program's
    # own run; nothing else.
    if ! diff -r "$expected" "$run/enhanced" >&2; then
        cat "$work/output-$shell" >&2
        fail "under $shell the outputs differ from the program's own runs"
    fi
    while IFS= read -r -d '' file; do
        wave_ok "$file" || fail "under $shell ${file#"$run/"} is not a RIFF/WAVE file"
    done < <(find "$run/enhanced" -type f -print0)
    echo "readme-recipes: $recipe under $shell: $program wrote $outputs outputs for $inputs recordings, as on its own"
done
# Without the setup (src and out not set) the recipe stops at once and
# writes nothing.
for shell in sh bash; do
    run=$work/unset-$shell
    mkdir -p "$run/home"
    (cd "$run" && env -u src -u out HOME=$run/home PATH=$bin:$PATH PARALLEL_SSH=$fakessh \
        FAKESSH_ROOT=$run/hosts "$shell" -c "$code") >"$work/unset-output-$shell" 2>&1 || true
    grep -q 'src' "$work/unset-output-$shell" || {
        cat "$work/unset-output-$shell" >&2
        fail "under $shell without the setup the recipe does not complain that src is not set"
    }
    written=$(cd "$run" && find . -mindepth 1 ! -path './home' ! -path './home/*' | head -5)
    [[ -z $written ]] || fail "under $shell without the setup the recipe wrote $written"
done
echo "readme-recipes: $recipe without the setup: stops and writes nothing"
echo "readme-recipes: $recipe: passed"
