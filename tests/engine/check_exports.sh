#!/usr/bin/env bash
# The shared library exports exactly the C names of its version script, and
# beyond them only the SDK's C++ types of namespace zvacc (their functions,
# vtables and type information), among them the client's entry points.
set -euo pipefail
lib=$1 map=$2
want=$(sed -n '/global:/,/extern\|local:/p' "$map" | grep -v -e 'global:' -e 'local:' -e 'extern' -e '/\*' -e '_ZT' \
  | tr ';' '\n' | tr -d ' ' | grep -v '^$' | sort)
syms=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWu]$/ {print $3}' | sed 's/@.*//' | sort -u)
have_c=$(echo "$syms" | grep -v '^_Z' || true)
if [ "$want" != "$have_c" ]; then
  echo "exported C symbols differ from $map:"
  diff <(echo "$want") <(echo "$have_c") || true
  exit 1
fi
cxx=$(echo "$syms" | grep '^_Z' | c++filt || true)
stray=$(echo "$cxx" | grep -v -E '^(zvacc::|vtable for zvacc::|typeinfo for zvacc::|typeinfo name for zvacc::)' || true)
if [ -n "$stray" ]; then
  echo "exported C++ symbols outside namespace zvacc:"
  echo "$stray" | head -20
  exit 1
fi
for need in 'zvacc::ZvAccClient::shared()' 'zvacc::AccConfig::fromJson(' 'typeinfo for zvacc::AccCallback'; do
  if ! grep -qF -- "$need" <<<"$cxx"; then
    echo "missing export: $need"
    exit 1
  fi
done
if grep -q 'ZvAccClient::Impl' <<<"$cxx"; then
  echo "the client's inside is exported"
  exit 1
fi
echo "exports match: $(echo "$have_c" | wc -l) C symbols, $(echo "$cxx" | wc -l) C++ symbols"
