#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the bash completion of the three programs by calling the
# completion function the way bash does (COMP_WORDS, COMP_CWORD) in a
# directory of known files.
#
# Usage: test-completion.sh COMPLETION_FILE [PROGRAM=PATH]...
# With PROGRAM=PATH the switches offered after "-" are also compared with
# those that the built program lists in its --help text.
set -u

completion=$1
shift
# shellcheck source=completion/sonivex.bash
source "$completion" || { echo "cannot source $completion"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir sub takes
touch a.wav B.WAV c.Wav notes.txt 'with space.wav' sub/inner.wav sub/readme takes/x.wav

failed=0
passed=0

# complete EXPECTED WORD... : the last word is the one being completed;
# EXPECTED is the sorted reply joined by "|" ("" for no reply).
complete_case() {
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _sonivex "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|')
    if [[ $got == "$expected" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $* -> [$got], expected [$expected]"
    fi
}

gainflux_switches='--all-widths|--down|--dry-run|--help|--high|--html|--input-names|--jobs|--keep-metadata|--loudness|--low|--max|--min|--no-sync|--output-dir|--peak|--rate|--report|--salvage|--true-peak|--up|--verbose|--version|-d|-h|-l|-m|-n|-p|-r|-u|-v'
clarifon_switches='--all-widths|--dry-run|--help|--html|--input-names|--jobs|--keep-metadata|--loudness|--no-sync|--output-dir|--peak|--rate|--report|--salvage|--silence|--true-peak|--verbose|--version|-p|-r|-s|-v'
lanesplit_switches='--all-widths|--dry-run|--help|--html|--input-names|--jobs|--keep-metadata|--no-sync|--output-dir|--report|--salvage|--track-names|--verbose|--version|-v'
files='B.WAV|a.wav|c.Wav|sub|takes|with space.wav'
all_files='B.WAV|a.wav|c.Wav|notes.txt|sub|takes|with space.wav'

# Switches of each program after a dash.
complete_case "$gainflux_switches" gainflux -
complete_case "$clarifon_switches" clarifon -
complete_case "$lanesplit_switches" lanesplit -
complete_case "$gainflux_switches" /usr/bin/gainflux -
complete_case '--help|--high|--html' gainflux --h
complete_case '--salvage|--silence' clarifon --s
complete_case '' lanesplit --rate
complete_case '--all-widths' clarifon --a
complete_case '--all-widths' lanesplit --a
complete_case '--keep-metadata' gainflux --k
complete_case '--track-names' lanesplit --t
complete_case '--true-peak' clarifon --t

# WAVE files of any case and directories; other files are left out.
complete_case "$files" gainflux ''
complete_case "$files" lanesplit -v ''
complete_case 'a.wav' clarifon a
complete_case 'sub/inner.wav' lanesplit sub/
complete_case 'takes' lanesplit ta

# A value switch completes nothing, in short, long and clustered form;
# after its value, files again.
complete_case '' gainflux -r ''
complete_case '' gainflux --peak ''
complete_case '' gainflux -v --min ''
complete_case '' gainflux -vr ''
complete_case '' clarifon -s ''
complete_case '' clarifon a.wav --rate ''
complete_case '' gainflux -r 5 -h ''
complete_case "$files" gainflux -r 5 ''
complete_case "$files" gainflux -rv ''
complete_case "$files" gainflux --all-widths ''
complete_case "$files" clarifon --silence 2 a.wav ''
# --jobs takes a number: nothing is offered for it, files after it.
complete_case '' lanesplit --jobs ''
complete_case "$files" gainflux --jobs 2 ''
# The word after a value switch is its value even when it looks like a
# switch, so "-n -r" leaves the next word free.
complete_case "$files" gainflux -n -r ''
# --output-dir takes a directory, also written "--output-dir=" (which bash
# splits at "="); the word after it is a file again.
complete_case 'sub|takes' lanesplit --output-dir ''
complete_case 'takes' gainflux -v --output-dir ta
complete_case 'sub|takes' clarifon --output-dir =
complete_case 'sub' lanesplit --output-dir = s
complete_case "$files" lanesplit --output-dir = sub ''
complete_case '' gainflux --peak = ''
complete_case "$files" gainflux --peak = 80 ''
# --report takes a file of any name, also written "--report="; after it,
# WAVE files again.
# --loudness offers its named targets, and takes any number; the word
# after its value is a file again.
complete_case 'broadcast|podcast|streaming' clarifon --loudness ''
complete_case 'podcast' gainflux --loudness p
complete_case 'streaming' gainflux --loudness = s
complete_case '' gainflux --loudness -16 --true-peak ''
complete_case "$files" clarifon --loudness -16 ''
complete_case "$all_files" gainflux --report ''
complete_case "$all_files" lanesplit -v --report ''
complete_case 'notes.txt' clarifon --report n
complete_case 'notes.txt' clarifon --report = n
complete_case "$files" lanesplit --report r.jsonl ''
complete_case 'notes.txt' gainflux --html n
complete_case "$files" clarifon --html run.html ''
complete_case '--dry-run' lanesplit --d
# After "--" every word is a file: no switches, no values.
complete_case "$files" gainflux -- ''
complete_case "$files" gainflux -- -r ''
complete_case '' clarifon -- --
complete_case '--output-dir' lanesplit --ou
# -h is a value switch of gainflux only.
complete_case '' gainflux -h ''
complete_case "$files" clarifon -h ''
complete_case "$files" lanesplit -r ''

# The switches offered must be those that each program lists in --help.
for pair in "$@"; do
    name=${pair%%=*}
    program=${pair#*=}
    listed=$(LC_ALL=C "$program" --help |
        sed -nE 's/^  (-(.), )?--([a-z-]+) .*/\2 \3/p; s/^      --([a-z-]+) .*/ \1/p' |
        while read -r a b; do
            if [[ -n $b ]]; then printf -- "-%s\n--%s\n" "$a" "$b"; else printf -- "--%s\n" "$a"; fi
        done | LC_ALL=C sort | paste -sd'|')
    if [[ -z $listed ]]; then
        failed=$((failed + 1))
        echo "FAIL: no switches found in $program --help"
        continue
    fi
    complete_case "$listed" "$name" -
done

echo "$passed passed, $failed failed"
((failed == 0))
