#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# velmoractl's --help is the one table of commands, options and exit codes: its manual page
# and its bash completion name the same commands, the same options for each command (no
# more, no fewer) and the global options, and the page and docs/velmoractl.md list the same
# exit codes.
set -euo pipefail
ctl=$1 page=$2 completion=$3 doc=$4

help=$("$ctl" --help)
tool=$(awk '/^Commands:/ { on = 1; next } on && /^ *$/ { exit } on { print $1 }' <<<"$help")
grep -q "velmoractl help" <<<"$help" && tool+=$'\nhelp'

page_verbs=$(awk '/^# COMMANDS/ { on = 1; next } on && /^# / { exit }
                  on && match($0, /^\*[a-z-]+\*/) { print substr($0, 2, RLENGTH - 2) }' "$page")

# What the completion offers after the given words (the last one is the word completed).
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _velmoractl
           printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}
completion_verbs=$(complete_words velmoractl "")

status=0
differ() {  # differ WHAT EXPECTED ACTUAL: reports when the two sorted lists differ
  if ! diff <(sort -u <<<"$2" | sed '/^$/d') <(sort -u <<<"$3" | sed '/^$/d') >/dev/null; then
    echo "$1 (< velmoractl --help, > the other):"
    diff <(sort -u <<<"$2" | sed '/^$/d') <(sort -u <<<"$3" | sed '/^$/d') || true
    status=1
  fi
}
differ "the manual page's commands differ" "$tool" "$page_verbs"
differ "the completion's commands differ" "$tool" "$completion_verbs"

# The long options of a --help text's "Application Options" (the option column only: the
# descriptions name options too).
long_options() {
  awk '/^Application Options:/ { on = 1; next } on && /^ *$/ { exit } on' <<<"$1" |
    sed -E 's/^ +//; s/ {2,}.*//' | grep -o -- '--[a-z-]*' | sort -u
}
options=$(long_options "$help")
completion_options=$(complete_words velmoractl --)
for option in $options; do
  grep -qx -- "$option" <<<"$completion_options" ||
    { echo "the completion does not offer $option"; status=1; }
  grep -q -- "\*$option\*" "$page" || { echo "the manual page does not describe $option"; status=1; }
done
globals=$(printf '%s\n' $options --help)

# Each command's own options: what its --help lists beyond the global ones.
without_globals() { grep -vxF -f <(printf '%s\n' $globals) || true; }
while read -r verb; do
  [ "$verb" = help ] && continue
  own=$(long_options "$("$ctl" "$verb" --help)" | without_globals)
  # presets and group complete their action first.
  case $verb in
    presets) words=(velmoractl presets list --) ;;
    group) words=(velmoractl group add --) ;;
    *) words=(velmoractl "$verb" --) ;;
  esac
  offered=$(complete_words "${words[@]}" | { grep -- '^--' || true; } | without_globals)
  differ "the completion's options of '$verb' differ" "$own" "$offered"
  # The command's entry on the manual page: its line and the indented lines below it.
  entry=$(awk -v verb="$verb" '/^# COMMANDS/ { on = 1; next } on && /^# / { exit }
            on && index($0, "*" verb "*") == 1 { mine = 1; print; next }
            on && mine && ($0 ~ /^\t/ || $0 == "") { print; next }
            { mine = 0 }' "$page")
  described=$({ grep -o -- '\*--[a-z-]*\*' <<<"$entry" || true; } | tr -d '*' | without_globals)
  differ "the manual page's options of '$verb' differ" "$own" "$described"
done <<<"$tool"

# The exit codes.
codes=$(awk '/^Exit status:/ { on = 1; next } on && /^ *$/ { exit } on { print $1 }' <<<"$help")
page_codes=$(awk '/^# EXIT STATUS/ { on = 1; next } on && /^# / { exit }
                  on && /^\*[0-9]+\*$/ { gsub(/\*/, ""); print }' "$page")
doc_codes=$(awk '/^## Exit codes/ { on = 1; next } on && /^## / { exit }
                 on && /^\| [0-9]+ \|/ { print $2 }' "$doc")
differ "the manual page's exit codes differ" "$codes" "$page_codes"
differ "docs/velmoractl.md's exit codes differ" "$codes" "$doc_codes"
exit $status
