# SPDX-License-Identifier: Apache-2.0
# bash completion for gainflux, clarifon and lanesplit            -*- shell-script -*-
#
# Installed once under each program's name, so that bash-completion loads
# it on demand for any of the three; sourcing it by hand works as well.
# Switches are offered after a dash, directories after --output-dir, any
# file after --report and --html, nothing after any other switch that takes a value,
# and WAVE files (any case of ".wav") and directories otherwise; after "--"
# only files.

# Prints the value switches of program $1 (short and long), one line.
_sonivex_value_switches() {
    case $1 in
        gainflux) printf "%s\n" "-r --rate -u --up -d --down -p --peak -h --high -l --low -m --max -n --min --output-dir --report --html --jobs --loudness --true-peak" ;;
        clarifon) printf "%s\n" "-r --rate -s --silence -p --peak --output-dir --report --html --jobs --loudness --true-peak" ;;
        lanesplit) printf "%s\n" "--output-dir --report --html --jobs" ;;
    esac
}

# Prints every switch of program $1.
_sonivex_switches() {
    case $1 in
        gainflux) printf "%s\n" "-r --rate -u --up -d --down -p --peak -h --high -l --low -m --max -n --min --all-widths -v --verbose --input-names --output-dir --no-sync --keep-metadata --report --html --dry-run --jobs --salvage --loudness --true-peak --help --version" ;;
        clarifon) printf "%s\n" "-r --rate -s --silence -p --peak --all-widths -v --verbose --input-names --output-dir --no-sync --keep-metadata --report --html --dry-run --jobs --salvage --loudness --true-peak --help --version" ;;
        lanesplit) printf "%s\n" "-v --verbose --input-names --output-dir --no-sync --keep-metadata --report --html --dry-run --jobs --salvage --track-names --all-widths --help --version" ;;
    esac
}

# Replays the words of COMP_WORDS before index $2 as program $1 reads
# them. The programs split a cluster such as "-vr" into "-v" "-r", take
# the next entry as the value of a value switch whatever it looks like,
# take "--name=value" as one switch with its value (bash splits it at
# "="), and take every word after a "--" as a file. Sets _sonivex_value_of
# to the switch whose value the word at $2 is (empty when it is none) and
# _sonivex_ended to 1 when a "--" ended the switches.
_sonivex_scan() {
    local prog=$1 upto=$2 values i word entry pending= rest c
    values=" $(_sonivex_value_switches "$prog") "
    _sonivex_ended=0
    for ((i = 1; i < upto; i++)); do
        word=${COMP_WORDS[i]}
        if ((_sonivex_ended)); then
            continue
        fi
        # "--name" "=" value: the "=" joins the value to its switch.
        if [[ $word == "=" && ${COMP_WORDS[i - 1]} == --* ]]; then
            continue
        fi
        if [[ -z $pending && $word == "--" ]]; then
            _sonivex_ended=1
            continue
        fi
        local -a entries=()
        if [[ $word == *' '* || $word == --* || $word != -* ]]; then
            entries=("$word")
        else
            rest=${word#-}
            [[ -z $rest ]] && entries=("-")
            while [[ -n $rest ]]; do
                c=${rest:0:1}
                if [[ ${#rest} -ge 2 && ( ${rest:1:1} == "-" || ${rest:1:1} == "+" ) ]]; then
                    c+=${rest:1:1}
                fi
                entries+=("-$c")
                rest=${rest:${#c}}
            done
        fi
        for entry in "${entries[@]}"; do
            if [[ -n $pending ]]; then
                pending=
            elif [[ $values == *" $entry "* ]]; then
                pending=$entry
            fi
        done
    done
    _sonivex_value_of=$pending
}

_sonivex() {
    local prog=${1##*/} cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    # Right after "--name=" bash gives "=" as the word; the value starts
    # after it.
    [[ $cur == "=" ]] && cur=

    _sonivex_scan "$prog" "$COMP_CWORD"
    if [[ $_sonivex_value_of == --output-dir ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        compopt -o filenames 2>/dev/null
        return 0
    fi
    if [[ $_sonivex_value_of == --report || $_sonivex_value_of == --html ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
        return 0
    fi
    if [[ $_sonivex_value_of == --loudness ]]; then
        mapfile -t COMPREPLY < <(compgen -W "podcast broadcast streaming" -- "$cur")
        return 0
    fi
    if [[ -n $_sonivex_value_of ]]; then
        return 0
    fi
    if [[ $cur == -* ]] && ((!_sonivex_ended)); then
        mapfile -t COMPREPLY < <(compgen -W "$(_sonivex_switches "$prog")" -- "$cur")
        return 0
    fi

    # File names: directories to descend into and WAVE files.
    local name
    local IFS=$'\n'
    for name in $(compgen -f -- "$cur"); do
        if [[ -d $name || $name == *.[wW][aA][vV] ]]; then
            COMPREPLY+=("$name")
        fi
    done
    # Quote special characters and add the slash after directories.
    compopt -o filenames 2>/dev/null
    return 0
}

complete -F _sonivex gainflux clarifon lanesplit
