#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Vesk need.
# Idempotent: prints nothing and touches nothing when all are present.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  gsoap libgsoap-dev libxerces-c-dev libcjson-dev libssl-dev libsqlite3-dev
  libgtest-dev libgmock-dev
  python3 python3-zeep curl tzdata
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
