#!/usr/bin/env bash
# Installs what building and testing TOBRIK needs on Debian 12.
#
# The install runs even when the packages are present: it brings the current
# security build of expat (the first Debian 12 build slows down quadratically
# on long attribute values fed in chunks).  Only the two OpenCV modules the
# library uses are installed, without recommends, to keep the install small.
set -euo pipefail

packages=(cmake g++ make pkg-config libgtest-dev libexpat1-dev libre2-dev nlohmann-json3-dev libxxhash-dev
          libopencv-core-dev libopencv-imgcodecs-dev libopencv-imgproc-dev clang-format)
if [[ "${TOBRIK_FUZZ:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

if [[ "$(id -u)" != 0 ]]; then
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
      missing+=("$p")
  done
  if [[ ${#missing[@]} == 0 ]]; then
    echo "setup: not root; all needed packages are installed, going on" >&2
    exit 0
  fi
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root, or: sudo apt-get install --no-install-recommends ${packages[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
install() {
  apt-get install -y -qq --no-install-recommends "${packages[@]}"
}
# A fresh machine may have no package lists yet, or stale ones.
if ! install; then
  apt-get update -qq
  install
fi
