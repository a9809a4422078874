# bash completion for gainflux, clarifon and lanesplit            -*- shell-script -*-
#
# Installed once under each program's name, so that bash-completion loads
# it on demand for any of the three; sourcing it by hand works as well.
# Switches are offered after a dash, nothing after a switch that takes a
# number, any file after --report, and WAVE files (any case of ".wav") and
# directories otherwise.

# Prints the value switches of program $1 (short and long), one line.
_sonivex_value_switches() {
    case $1 in
        gainflux) printf "%s\n" "-r --rate -u --up -d --down -p --peak -h --high -l --low -m --max -n --min --report" ;;
        clarifon) printf "%s\n" "-r --rate -s --silence -p --peak --report" ;;
        *) printf "%s\n" "--report" ;;
    esac
}

# Prints every switch of program $1.
_sonivex_switches() {
    case $1 in
        gainflux) printf "%s\n" "-r --rate -u --up -d --down -p --peak -h --high -l --low -m --max -n --min --all-widths -v --verbose --input-names --no-sync --report --dry-run --help --version" ;;
        clarifon) printf "%s\n" "-r --rate -s --silence -p --peak --all-widths -v --verbose --input-names --no-sync --report --dry-run --help --version" ;;
        lanesplit) printf "%s\n" "-v --verbose --input-names --no-sync --report --dry-run --help --version" ;;
    esac
}

# Succeeds when the word at index $2 of COMP_WORDS is the value of a
# switch of program $1. The programs split a cluster such as "-vr" into
# "-v" "-r" and take the next entry as the value whatever it looks like,
# so the words before the cursor are replayed the same way.
_sonivex_expects_value() {
    local prog=$1 upto=$2 values i word entry pending=0 rest c
    values=" $(_sonivex_value_switches "$prog") "
    for ((i = 1; i < upto; i++)); do
        word=${COMP_WORDS[i]}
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
            if ((pending)); then
                pending=0
            elif [[ $values == *" $entry "* ]]; then
                pending=1
            fi
        done
    done
    ((pending))
}

_sonivex() {
    local prog=${1##*/} cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()

    if _sonivex_expects_value "$prog" "$COMP_CWORD"; then
        # The report goes to a file of any name.
        if [[ ${COMP_WORDS[COMP_CWORD - 1]} == --report ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return 0
    fi
    if [[ $cur == -* ]]; then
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
