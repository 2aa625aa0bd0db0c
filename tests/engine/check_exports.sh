#!/usr/bin/env bash
# libZvVadAZU.so exports exactly the C names of its version script and, of
# C++, exactly the SDK types and functions of namespace zvacc listed in
# engine_exports.list (their members, vtables and type information), each
# declared with ZVACC_API in an installed header (include/zvacc). So every
# exported name has a header a host gets, and nothing else leaks.
#   check_exports.sh <libZvVadAZU.so> <ZvVadAZU.map> [<include dir>]
set -euo pipefail
lib=$1 map=$2
here=$(cd "$(dirname "$0")" && pwd)
include=${3:-$here/../../include}
list=$here/engine_exports.list
fail() { echo "$@"; exit 1; }
source "$(dirname "$0")/header_exports.sh"

want=$(sed -n '/global:/,/extern\|local:/p' "$map" | grep -v -e 'global:' -e 'local:' -e 'extern' -e '/\*' -e '_ZT' \
  | tr ';' '\n' | tr -d ' ' | grep -v '^$' | sort)
syms=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWu]$/ {print $3}' | sed 's/@.*//' | sort -u)
have_c=$(echo "$syms" | grep -v '^_Z' || true)
if [ "$want" != "$have_c" ]; then
  echo "exported C symbols differ from $map:"
  diff <(echo "$want") <(echo "$have_c") || true
  exit 1
fi
for c in $want; do
  grep -qE "ZV_EXPORT [^;]*\b$c\(" "$include/zv_engine.h" || fail "$c is exported but not declared in zv_engine.h"
done

cxx=$(echo "$syms" | grep '^_Z' | c++filt || true)
# The entity a symbol belongs to: the first name inside namespace zvacc.
entities=$(echo "$cxx" | sed -E -e 's/^(vtable|typeinfo|typeinfo name|VTT|construction vtable|guard variable) for //' \
  -e 's/^(non-virtual|virtual) thunk to //' | while IFS= read -r s; do
  case "$s" in
    zvacc::*) s=${s#zvacc::}; echo "${s%%[:(<[ &*]*}" ;;
    *) echo "OUTSIDE $s" ;;
  esac
done | sort -u)
stray=$(grep '^OUTSIDE ' <<<"$entities" || true)
[ -z "$stray" ] || fail "exported C++ symbols outside namespace zvacc:"$'\n'"$(head -20 <<<"$stray")"
# A name marked "?" may export nothing: an interface whose type information
# is only emitted where some object uses it.
listed=$(grep -v -e '^#' -e '^$' "$list" | tr -d '? ' | sort -u)
required=$(grep -v -e '^#' -e '^$' -e '?' "$list" | tr -d ' ' | sort -u)
extra=$(comm -13 <(echo "$listed") <(echo "$entities"))
missing=$(comm -23 <(echo "$required") <(echo "$entities"))
[ -z "$extra" ] || fail "exported but not in $list:"$'\n'"$extra"
[ -z "$missing" ] || fail "in $list but not exported:"$'\n'"$missing"
public=$(cat "$include"/zvacc/*.h)
while IFS= read -r e; do
  grep -qE "(class|struct) ZVACC_API $e\b|ZVACC_API [^;]*\b$e\(" <<<"$public" ||
    fail "$e is exported but no installed header declares it with ZVACC_API"
done <<<"$listed"
# The other way, for what a host calls: every function and class an
# installed header declares with ZVACC_API is in the list (so exported).
# (Inline, constexpr and template definitions need no export.)
declared=$(declared_api "$include"/zvacc/*.h)
unlisted=$(comm -23 <(echo "$declared") <(echo "$listed"))
[ -z "$unlisted" ] || fail "declared with ZVACC_API in an installed header but not in $list:"$'\n'"$unlisted"
# And nothing they declare without ZVACC_API is left unexported.
hidden=$(unexported_declarations "$cxx"$'\n'"$have_c" "$include"/zvacc/*.h)
[ -z "$hidden" ] || fail "declared in an installed header but not exported (a host cannot link it):"$'\n'"$hidden"
for need in 'zvacc::ZvAccClient::shared()' 'zvacc::AccConfig::fromJson(' 'typeinfo for zvacc::AccCallback' \
            'zvacc::ZvPacketTunnelManager::create()' 'typeinfo for zvacc::ZvPacketTunnelProvider' \
            'zvacc::zvSetInterfaceKind('; do
  grep -qF -- "$need" <<<"$cxx" || fail "missing export: $need"
done
for inside in 'ZvAccClient::Impl' 'ZvSerialQueue' 'ZvPacketTunnelManagerImpl' 'ZvManualQueue'; do
  if grep -q "$inside" <<<"$cxx"; then fail "$inside is exported"; fi
done
echo "exports match: $(echo "$have_c" | wc -l) C symbols, $(echo "$cxx" | wc -l) C++ symbols of $(echo "$listed" | wc -l) names"
