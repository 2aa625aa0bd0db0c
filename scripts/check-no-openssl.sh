#!/usr/bin/env bash
# Fails when any given binary or library would load OpenSSL's libssl.so.3 or
# libcrypto.so.3 (directly or through a dependency): their symbols clash with
# BoringSSL's, which the HTTP client of the engine and the log plug-in uses.
set -euo pipefail
status=0
for f in "$@"; do
  if ! deps=$(ldd "$f" 2>&1); then
    echo "check-no-openssl: ldd failed on $f: $deps" >&2
    status=1
    continue
  fi
  if grep -E 'lib(ssl|crypto)\.so\.3' <<<"$deps"; then
    echo "check-no-openssl: $f loads OpenSSL" >&2
    status=1
  fi
done
exit $status
