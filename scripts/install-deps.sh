#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Vesk need,
# and the npm package "soap" (node-soap, a SOAP client the end-to-end tests
# drive) with the machine's own node and npm under VESK_NODE_PREFIX
# (default /opt/vesk-node), where the tests look for it.
# Idempotent: prints nothing and touches nothing when all are present.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  gsoap libgsoap-dev libxerces-c-dev libcjson-dev libssl-dev libsqlite3-dev
  libgtest-dev libgmock-dev
  python3 python3-zeep python3-suds curl tzdata
  libxml2-dev libxml2-utils openssl python3-xmlsec python3-jwt xmlsec1 libjemalloc-dev
)
NODE_PREFIX=${VESK_NODE_PREFIX:-/opt/vesk-node}
NODE_SOAP="soap@1"

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm: the machine's own when it has them (a node from another
# source may ship npm itself, and Debian's npm would conflict with it);
# Debian's only on a machine that has neither.
if ! command -v node >/dev/null 2>&1 && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! NODE_PATH="$NODE_PREFIX/node_modules" node -e "require('soap')" >/dev/null 2>&1; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: node is installed without npm; cannot install $NODE_SOAP" >&2
    exit 1
  fi
  echo "Installing: $NODE_SOAP (npm) into $NODE_PREFIX"
  $SUDO mkdir -p "$NODE_PREFIX"
  $SUDO npm install --prefix "$NODE_PREFIX" --no-audit --no-fund --no-update-notifier --loglevel=error \
    "$NODE_SOAP" >/dev/null
fi
