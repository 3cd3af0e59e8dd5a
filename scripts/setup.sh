#!/usr/bin/env bash
# Installs what building and testing TOBRIK needs on Debian 12.
#
# Packages already installed at the version needed are left alone, so a run
# that changes nothing in the dependencies never waits on a package mirror.
# expat needs its security build (the first Debian 12 build slows down
# quadratically on long attribute values fed in chunks).  Only the OpenCV
# modules the project uses are installed, without recommends, to keep the
# install small.  The formatting check uses clang-format 14, Debian 12's.
set -euo pipefail

# name, or name>=version
packages=(cmake g++ make pkg-config libgtest-dev "libexpat1-dev>=2.5.0-1+deb12u1"
          "libexpat1>=2.5.0-1+deb12u1" libre2-dev nlohmann-json3-dev libxxhash-dev
          libopencv-core-dev libopencv-imgcodecs-dev libopencv-imgproc-dev
          clang-format-14)
if [[ "${TOBRIK_FUZZ:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

# Sets `missing` to the packages not installed at the version needed.
find_missing() {
  missing=()
  local entry name version
  for entry in "${packages[@]}"; do
    name=${entry%%>=*}
    version=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null |
              sed -n 's/^install ok installed //p')
    if [[ -z $version ]]; then
      missing+=("$name")
    elif [[ $entry == *">="* ]] &&
         ! dpkg --compare-versions "$version" ge "${entry#*>=}"; then
      missing+=("$name")
    fi
  done
}

find_missing
if [[ ${#missing[@]} == 0 ]]; then
  exit 0
fi
if [[ "$(id -u)" != 0 ]]; then
  echo "setup: missing or too old: ${missing[*]}" >&2
  echo "setup: run as root, or: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
install() {
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
# A fresh machine may have no package lists yet, or stale ones that offer
# an expat older than the one needed.
if install; then
  find_missing
fi
if [[ ${#missing[@]} != 0 ]]; then
  apt-get update -qq
  find_missing
  install
  find_missing
  if [[ ${#missing[@]} != 0 ]]; then
    echo "setup: still missing or too old after installing: ${missing[*]}" >&2
    exit 1
  fi
fi
