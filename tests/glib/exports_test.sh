#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The typed library exports what its headers declare and its version script lists, and no
# name that libvelmora.so.1 exports.
set -euo pipefail
library=$1 map=$2 abi_map=$3 headers=$4
exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sed 's/@.*//' | sort -u)
listed=$(grep -oE '^\s+velmora_[a-z0-9_]+;' "$map" | tr -d ' ;' | sort -u)
declared=$( (grep -ohE '^[A-Za-z].*\bvelmora_[a-z0-9_]+\(' "$headers"/*.h | grep -oE 'velmora_[a-z0-9_]+\($' | tr -d '(';
             for t in client camera preset; do echo "velmora_${t}_get_type"; done) | sort -u)
abi=$(grep -oE '^\s+[a-z_0-9]+;' "$abi_map" | tr -d ' ;' | sort -u)
status=0
if [ "$exported" != "$listed" ]; then
  echo "exported but not listed, or listed but not exported:"; diff <(echo "$exported") <(echo "$listed") || true; status=1
fi
if [ "$listed" != "$declared" ]; then
  echo "listed but not declared, or declared but not listed:"; diff <(echo "$listed") <(echo "$declared") || true; status=1
fi
clash=$(comm -12 <(echo "$exported") <(echo "$abi"))
if [ -n "$clash" ]; then echo "also exported by libvelmora.so.1: $clash"; status=1; fi
exit $status
