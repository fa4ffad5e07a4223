#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, or prints the install line when not root.
# (libpng-dev: the PNG encoder behind Cairo's image writer, named so that it is never missing.)
set -euo pipefail
pkgs=(cmake g++ make pkg-config libfftw3-dev libgtest-dev groff-base dpkg-dev file libsqlite3-dev
  nlohmann-json3-dev libcairo2-dev libpng-dev libfontconfig-dev fonts-dejavu-core
  libcpp-httplib-dev chromium)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
