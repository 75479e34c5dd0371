#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# velmoractl's --help, its manual page and its bash completion name the same commands, and the
# page and the completion know every global option that --help lists.
set -euo pipefail
ctl=$1 page=$2 completion=$3

help=$("$ctl" --help)
tool=$(awk '/^Commands:/ { on = 1; next } on && /^ *$/ { exit } on { print $1 }' <<<"$help")
grep -q "velmoractl help" <<<"$help" && tool+=$'\nhelp'

page_verbs=$(awk '/^# COMMANDS/ { on = 1; next } on && /^# / { exit }
                  on && match($0, /^\*[a-z-]+\*/) { print substr($0, 2, RLENGTH - 2) }' "$page")

# What the completion offers after "velmoractl " and after "velmoractl --".
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _velmoractl
           printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}
completion_verbs=$(complete_words velmoractl "")

status=0
for list in page_verbs completion_verbs; do
  if ! diff <(sort <<<"$tool") <(sort <<<"${!list}") >/dev/null; then
    echo "velmoractl --help and ${list%_verbs} differ in commands (< help, > ${list%_verbs}):"
    diff <(sort <<<"$tool") <(sort <<<"${!list}") || true
    status=1
  fi
done

# The option column only: the descriptions name options too.
options=$(awk '/^Application Options:/ { on = 1; next } on && /^ *$/ { exit } on' <<<"$help" |
          sed -E 's/^ +//; s/ {2,}.*//' | grep -o -- '--[a-z-]*' | sort -u)
completion_options=$(complete_words velmoractl --)
for option in $options; do
  grep -qx -- "$option" <<<"$completion_options" ||
    { echo "the completion does not offer $option"; status=1; }
  grep -q -- "\*$option\*" "$page" || { echo "the manual page does not describe $option"; status=1; }
done
exit $status
