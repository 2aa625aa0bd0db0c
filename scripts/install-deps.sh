#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Idempotent: packages already present are left alone. Needs root.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libevent-dev
  android-libboringssl-dev
  zlib1g-dev libzstd-dev libbrotli-dev
  libcjson-dev libhttp-parser-dev libxxhash-dev
  libboost-filesystem-dev libboost-iostreams-dev libboost-system-dev
  libminizip-dev libsecp256k1-dev nlohmann-json3-dev
  libcurl4-gnutls-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  clang libclang-rt-dev
  golang-go
  iproute2 nftables
  curl socat microsocks python3 python3-socks ethtool
)

missing=()
for p in "${PACKAGES[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
