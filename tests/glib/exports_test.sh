#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The typed library exports exactly what its headers declare, which is what its version
# script and the Debian symbols file list, and no name that libvelmora.so.1 exports.
set -euo pipefail
library=$1 map=$2 abi_map=$3 symbols=$4
shift 4
headers=("$@") # the header folders, the generated one included
exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sed 's/@.*//' | sort -u)
listed=$(grep -oE '^\s+velmora_[a-z0-9_]+;' "$map" | tr -d ' ;' | sort -u)
in_symbols=$(grep -oE '^ velmora_[a-z0-9_]+@' "$symbols" | tr -d ' @' | sort -u)
files=$(find "${headers[@]}" -maxdepth 1 -name '*.h')
# Every declaration is marked available; G_DECLARE_FINAL_TYPE declares a _get_type.
declared=$( (grep -ohE '^[A-Za-z].*\bvelmora_[a-z0-9_]+\(' $files | grep -oE 'velmora_[a-z0-9_]+\($' | tr -d '(';
             grep -ohE '^G_DECLARE_FINAL_TYPE\([A-Za-z]+, velmora_[a-z_]+' $files | sed 's/.*, //; s/$/_get_type/') | sort -u)
unmarked=$(for f in $files; do awk '/^[A-Za-z].*velmora_[a-z0-9_]+\(|^G_DECLARE_FINAL_TYPE/ && prev !~ /^VELMORA_GLIB_AVAILABLE_IN_/ && $0 !~ /^(#|typedef|G_DEFINE)/ {print FILENAME": "$0} {prev=$0}' "$f"; done)
abi=$(grep -oE '^\s+[a-z_0-9]+;' "$abi_map" | tr -d ' ;' | sort -u)
status=0
compare() {
  if [ "$2" != "$4" ]; then
    echo "in $1 but not in $3, or in $3 but not in $1:"; diff <(echo "$2") <(echo "$4") || true; status=1
  fi
}
compare exported "$exported" "the version script" "$listed"
compare "the version script" "$listed" "the headers" "$declared"
compare "the symbols file" "$in_symbols" "the headers" "$declared"
if [ -n "$unmarked" ]; then echo "declared without an availability macro:"; echo "$unmarked"; status=1; fi
clash=$(comm -12 <(echo "$exported") <(echo "$abi"))
if [ -n "$clash" ]; then echo "also exported by libvelmora.so.1: $clash"; status=1; fi
exit $status
