#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Loads the bash completion of korvaneconfctl the way bash-completion does and
# completes a table of command lines, each ending where Tab is pressed.
#
#   completion-test.sh COMPLETION_FILE KORVANECONFCTL [BASH_COMPLETION]
#
# The commands and options offered with nothing typed yet must be the ones
# that KORVANECONFCTL --help lists, so that the two cannot drift apart.
set -u

completion_file=$1
client=$2
bash_completion=${3:-/usr/share/bash-completion/bash_completion}

if [[ ! -r $bash_completion ]]; then
    echo "completion-test: $bash_completion not found (package bash-completion)" >&2
    exit 1
fi
# shellcheck source=/dev/null
source "$bash_completion" || exit 1
# shellcheck source=/dev/null
source "$completion_file" || exit 1

function_name=$(complete -p korvaneconfctl 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
if [[ -z $function_name ]]; then
    echo "completion-test: $completion_file registers no completion function for korvaneconfctl" >&2
    complete -p korvaneconfctl >&2
    exit 1
fi

# compopt works only while bash itself runs a completion; here it records
# what the function asks for.
compopt()
{
    [[ $* == "-o nospace" ]] && nospace=yes
    return 0
}

# Splits line into COMP_WORDS as bash does with the default COMP_WORDBREAKS
# for the characters these lines use: blanks separate words, "=" is a word of
# its own.
complete_line()
{
    local line=$1 word="" c i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        case $c in
            " ")
                [[ -n $word ]] && COMP_WORDS+=("$word")
                word=""
                ;;
            "=")
                [[ -n $word ]] && COMP_WORDS+=("$word")
                COMP_WORDS+=("=")
                word=""
                ;;
            *) word+=$c ;;
        esac
    done
    if [[ -n $word || $line == *" " ]]; then
        COMP_WORDS+=("$word")
    fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    nospace=no
    "$function_name" korvaneconfctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

sorted()
{
    (($# > 0)) && printf '%s\n' "$@" | LC_ALL=C sort | paste -sd ' '
}

# COMMON in the table stands for the options of every command.
common_options="--address= --help --system --timeout= --version"
failures=0
# line | the completions, sorted | whether a space follows
while IFS='|' read -r line expected space; do
    [[ -z $line ]] && continue
    complete_line "$line"
    got=$(sorted "${COMPREPLY[@]}")
    # shellcheck disable=SC2086 # the words of the table's column
    expected=$(sorted ${expected//COMMON/$common_options})
    if [[ $got != "$expected" || $nospace != "$space" ]]; then
        echo "FAIL: \"$line\": got [$got] nospace=$nospace, expected [$expected] nospace=$space"
        ((failures++))
    else
        echo "ok: \"$line\" -> [$got]"
    fi
done <<'CASES'
korvaneconfctl |allow-all get help set status version|no
korvaneconfctl s|set status|no
korvaneconfctl al|allow-all|no
korvaneconfctl --json g|get|no
korvaneconfctl --timeout 5 s|set status|no
korvaneconfctl -- g|get|no
korvaneconfctl get s||no
korvaneconfctl --|COMMON --json --null|no
korvaneconfctl get --|COMMON --json --null|no
korvaneconfctl status --|COMMON --json|no
korvaneconfctl set --|COMMON|no
korvaneconfctl get --n|--null|no
korvaneconfctl --ti|--timeout=|yes
korvaneconfctl --address=||no
korvaneconfctl --timeout ||no
korvaneconfctl allow-all |off on|no
korvaneconfctl --json allow-all o|off on|no
korvaneconfctl allow-all on ||no
korvaneconfctl set ||no
korvaneconfctl set -- --||no
CASES

help=$("$client" --help) || exit 1
# "  status   Say ..." under "Commands:", up to the blank line.
mapfile -t words < <(sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' <<<"$help")
help_commands=$(sorted "${words[@]}")
# "  -0, --null   ...", "  --address=ADDRESS   ...": long names, "=" kept.
mapfile -t words < <(sed -n 's/^  \(-[^-], \)\{0,1\}\(--[a-z-]*=\{0,1\}\).*/\2/p' <<<"$help")
help_options=$(sorted "${words[@]}")
for check in "korvaneconfctl |$help_commands" "korvaneconfctl --|$help_options"; do
    line=${check%%|*}
    expected=${check#*|}
    complete_line "$line"
    got=$(sorted "${COMPREPLY[@]}")
    if [[ -z $expected || $got != "$expected" ]]; then
        echo "FAIL: \"$line\": got [$got], but --help lists [$expected]"
        ((failures++))
    else
        echo "ok: \"$line\" offers what --help lists"
    fi
done

if ((failures > 0)); then
    echo "completion-test: $failures line(s) completed wrongly"
    exit 1
fi
