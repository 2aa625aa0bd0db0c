#!/usr/bin/env bash
# libZvLogPlugin.so exports the plug-in's public API and nothing else: the
# installed headers (include/zvlog/ and the writer's front and base library,
# installed under zvlog/) declare every name it exports, and it exports every
# function and variable they declare for a host; the names it exports are
# exactly those of plugin_exports.list, the only C names are the record
# front's quiller_*, the assertion path, the empty buffers and the no-op
# exports, and the SDK's types and queues come from libZvVadAZU.so, not from
# a copy, each of them declared in an installed header of the SDK.
#   check_plugin_exports.sh <libZvLogPlugin.so> <source dir> <clang++> <writer header>...
# (writer headers relative to logwriter/, as installed under zvlog/)
set -euo pipefail
lib=$1 src=$2 clang=$3
shift 3
export LC_ALL=C
fail() { echo "$@"; exit 1; }
source "$(dirname "$0")/header_exports.sh"

needed=$(objdump -p "$lib" | awk '$1 == "NEEDED" {print $2}')
grep -qx 'libZvVadAZU\.so\.[0-9]*' <<<"$needed" || fail "$lib does not link libZvVadAZU.so"

syms=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWu]$/ {print $3}' | sed 's/@.*//' | sort -u)
stray_c=$(echo "$syms" | grep -v '^_Z' | grep -v '^quiller_' | grep -v '^comm_export_symbols_' |
  grep -vx -e '__ASSERT' -e '__ASSERT2' -e '__ASSERTV2' -e 'KNullAtuoBuffer' -e 'KNullPtrBuffer' || true)
[ -z "$stray_c" ] || fail "exported C symbols besides quiller_*, __ASSERT*, KNull*Buffer and comm_export_symbols_*: $stray_c"
# The base library's no-op exports: _0 and _2 to _5, no _1.
noop=$(echo "$syms" | grep '^comm_export_symbols_' | tr '\n' ' ' || true)
[ "$noop" = "comm_export_symbols_0 comm_export_symbols_2 comm_export_symbols_3 comm_export_symbols_4 comm_export_symbols_5 " ] ||
  fail "no-op exports differ: $noop"

# What the public headers declare, read by clang: the names a host's call
# needs (required) and those a library may also emit (inline functions,
# constructor and destructor variants, vtables and type information).
headers=("$src"/include/zvlog/*.h)
for h in "$@"; do headers+=("$src/logwriter/$h"); done
table=$(python3 "$src/tests/package/header_symbols.py" table --clang "$clang" -I "$src/include" "${headers[@]}")
host_needs=$(awk -F'\t' '$1 == "required" {print $2}' <<<"$table" | sort -u)
declared=$(cut -f2 <<<"$table" | sort -u)
[ "$(wc -l <<<"$host_needs")" -gt 100 ] || fail "too few declarations read from the headers: $(wc -l <<<"$host_needs")"
unexported=$(comm -23 <(echo "$host_needs") <(echo "$syms"))
[ -z "$unexported" ] || fail "declared in an installed header but not exported:"$'\n'"$(c++filt <<<"$unexported")"
beyond=$(comm -13 <(echo "$declared") <(grep '^_Z' <<<"$syms"))
[ -z "$beyond" ] || fail "exported beyond the public headers:"$'\n'"$(c++filt <<<"$beyond")"

cxx=$(echo "$syms" | grep '^_Z' | c++filt)
# The exported names against the list.
entities=$(echo "$cxx" | sed -E -e 's/^(vtable|typeinfo|typeinfo name) for //' | while IFS= read -r s; do
  s=${s#zvacc::}; s=${s#tamsel::comm::}; s=${s#strutil::}; echo "${s%%[:(<[ ]*}"
done | sort -u)
# A name marked "?" may export nothing: an interface whose type information
# is only emitted where some object uses it.
listfile=$(dirname "$0")/plugin_exports.list
listed=$(grep -v -e '^#' -e '^$' "$listfile" | tr -d '? ' | sort -u)
required=$(grep -v -e '^#' -e '^$' -e '?' "$listfile" | tr -d ' ' | sort -u)
extra=$(comm -13 <(echo "$listed") <(echo "$entities"))
missing=$(comm -23 <(echo "$required") <(echo "$entities"))
[ -z "$extra" ] || fail "exported but not in plugin_exports.list:"$'\n'"$extra"
[ -z "$missing" ] || fail "in plugin_exports.list but not exported:"$'\n'"$missing"

# The other way, for what a host calls in include/zvlog: every function and
# class declared there with ZVACC_API is in the list (so exported).
declared=$(declared_api "$src"/include/zvlog/*.h)
unlisted=$(comm -23 <(echo "$declared") <(echo "$listed"))
[ -z "$unlisted" ] || fail "declared with ZVACC_API in include/zvlog but not in plugin_exports.list:"$'\n'"$unlisted"
# And nothing they declare without ZVACC_API is left unexported.
hidden=$(unexported_declarations "$cxx"$'\n'"$syms" "$src"/include/zvlog/*.h)
[ -z "$hidden" ] || fail "declared in include/zvlog but not exported (a host cannot link it):"$'\n'"$hidden"

for need in 'zvacc::LogPlugin::LogPlugin(' 'zvacc::ZvLogSetting::socks5(' \
            'zvacc::zvSetSharePresenter(' 'KRLogger::setDefaultPublicKey(' 'typeinfo for zvacc::LogPlugin'; do
  grep -qF -- "$need" <<<"$cxx" || fail "missing export: $need"
done
undef=$(nm -DC --undefined-only "$lib")
for need in 'zvacc::zvMainQueue()' 'zvacc::zvGlobalQueue()' 'zvacc::ZvNotificationCenter::defaultCenter()' 'zvacc::zvLogConfigSetHosts(' ; do
  case "$need" in
    *SetHosts*) grep -qF -- "$need" <<<"$cxx" || fail "missing export: $need" ;;
    *) grep -qF -- "$need" <<<"$undef" || fail "$need is not taken from libZvVadAZU.so" ;;
  esac
done
# What it takes from the SDK is the SDK's public API: each name has an
# installed header (a host loading both libraries sees the same ones).
sdk_public=$(cat "$src"/include/zvacc/*.h)
for e in $(grep '^zvacc::' <<<"$undef" | sed -E 's/^zvacc::([A-Za-z_0-9]+).*/\1/' | sort -u) \
         $(grep -E '^(vtable|typeinfo) for zvacc::' <<<"$undef" | sed -E 's/.*zvacc::([A-Za-z_0-9]+).*/\1/' | sort -u); do
  grep -qE "(class|struct) ZVACC_API $e\b|ZVACC_API [^;]*\b$e\(" <<<"$sdk_public" ||
    fail "the plug-in takes zvacc::$e from libZvVadAZU.so, which no installed header declares"
done
echo "plug-in exports match: $(echo "$cxx" | wc -l) C++ symbols"
