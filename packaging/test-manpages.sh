#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the manual pages: each one formats without a single groff warning,
# and its OPTIONS section documents exactly the switches that the built
# program lists in --help, with the defaults that --help shows.
#
# Usage: test-manpages.sh MAN_DIR [PROGRAM=PATH]...
set -u

mandir=$1
shift

failed=0
passed=0
fail() {
    failed=$((failed + 1))
    echo "FAIL: $*"
}

for page in "$mandir"/*.1; do
    for device in ps utf8; do
        warnings=$(groff -man -ww -z -T"$device" "$page" 2>&1)
        if [[ -n $warnings ]]; then
            fail "groff -T$device warns about $page:"
            echo "$warnings"
        else
            passed=$((passed + 1))
        fi
    done
done

# The switches named in the tag lines of a page's OPTIONS section, sorted.
page_switches() {
    awk '/^\.SH/ { in_options = ($2 == "OPTIONS") } in_options && tag { print; tag = 0 } in_options && /^\.TP/ { tag = 1 }' "$1" |
        grep -oE '\\-(\\-)?[a-z]+(\\-[a-z]+)*' | sed 's/\\//g' | LC_ALL=C sort -u | paste -sd'|'
}

# The switches listed by "PROGRAM --help", sorted.
help_switches() {
    LC_ALL=C "$1" --help |
        sed -nE 's/^  -(.), --([a-z-]+) .*/-\1\n--\2/p; s/^      --([a-z-]+) .*/--\1/p' |
        LC_ALL=C sort -u | paste -sd'|'
}

for pair in "$@"; do
    name=${pair%%=*}
    program=${pair#*=}
    page=$mandir/$name.1
    if [[ ! -f $page ]]; then
        fail "no manual page for $name"
        continue
    fi

    documented=$(page_switches "$page")
    listed=$(help_switches "$program")
    if [[ -z $listed || $documented != "$listed" ]]; then
        fail "$name: OPTIONS documents [$documented], --help lists [$listed]"
    else
        passed=$((passed + 1))
    fi

    # Every default that --help states ("default 0.01s") must be in the
    # page's text for that switch. The page is formatted with a very long
    # line so that no paragraph is broken or hyphenated.
    text=$(groff -man -Tascii -P-cbou -rLL=2000n "$page" 2>/dev/null)
    while IFS=' ' read -r long value; do
        paragraph=$(printf "%s\n" "$text" | grep -E -A1 -e "^ +-[a-z], --$long " | tr "\n" " ")
        if [[ $paragraph == *"default $value"* ]]; then
            passed=$((passed + 1))
        else
            fail "$name: the page does not give \"default $value\" for --$long"
        fi
    done < <(LC_ALL=C "$program" --help | sed -nE 's/^  -., --([a-z]+) .*default ([^ ]+).*/\1 \2/p')
done

echo "$passed passed, $failed failed"
((failed == 0))
