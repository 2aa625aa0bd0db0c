#!/usr/bin/env bash
# The shared library exports exactly the names of its version script.
set -euo pipefail
lib=$1 map=$2
want=$(sed -n '/global:/,/local:/p' "$map" | grep -v -e 'global:' -e 'local:' | tr ';' '\n' | tr -d ' ' | grep -v '^$' | sort)
have=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from $map:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
echo "exports match: $(echo "$have" | wc -l) symbols"
