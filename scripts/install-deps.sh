#!/usr/bin/env bash
# Installs the Debian packages that building and testing the updaters need, if any is missing.
set -euo pipefail
# zlib only writes the test builds (tests/support/zip_writer.cpp); the programs do not need it.
packages=(g++ make cmake pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libgtest-dev
          zlib1g-dev openssl ca-certificates)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
