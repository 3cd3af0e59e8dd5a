#!/usr/bin/env bash
# Installs what building and testing TOBRIK needs on Debian 12.
#
# Packages already installed at the version needed are left alone, so a run
# that changes nothing in the dependencies never waits on a package mirror.
# expat needs its security build (the first Debian 12 build slows down
# quadratically on long attribute values fed in chunks).  Only the OpenCV
# modules the project uses are installed, without recommends, to keep the
# install small.  PNG and JPEG are decoded through libpng and libjpeg-turbo
# directly (their -dev packages, which OpenCV's do not bring).  The formatting
# check uses clang-format 14, Debian 12's, and git to list the sources; the
# complexity check clang-tidy 14.  The Python module is built with pybind11
# for Debian's python3 (its headers and numpy), and tested with pytest against
# scikit-learn; the README's difference hash in Python is checked with numpy
# and OpenCV.  The leak page's test opens it in Debian's chromium (headless);
# the leaks table's test reads it with python3-pandas.  The JPEG benchmarks
# compare with Pillow (python3-pil).
source "$(dirname "$0")/lib/common.sh"

# name, or name>=version
packages=(cmake g++ make pkg-config git libgtest-dev "libexpat1-dev>=2.5.0-1+deb12u1"
          "libexpat1>=2.5.0-1+deb12u1" libre2-dev nlohmann-json3-dev libxxhash-dev
          libopencv-core-dev libopencv-imgcodecs-dev libopencv-imgproc-dev
          libpng-dev libjpeg62-turbo-dev clang-format-14 clang-tidy-14
          python3-dev pybind11-dev python3-numpy python3-sklearn python3-pytest
          python3-opencv python3-pil chromium python3-pandas)
if [[ "${TOBRIK_FUZZ:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
if [[ -n "${TOBRIK_EXTRA_PACKAGES:-}" ]]; then
  read -r -a extra <<<"$TOBRIK_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

# Prints the installed version of package $1, or nothing when dpkg does not
# know it or knows it as not installed (dpkg-query then fails: not an error).
installed_version() {
  dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null |
    sed -n 's/^install ok installed //p' || true
}

# Prints the version apt would install for package $1, or nothing.
candidate_version() {
  apt-cache policy "$1" 2>/dev/null |
    sed -n 's/^ *Candidate: //p' | grep -v '^(none)$' || true
}

# True when `version` satisfies `entry` (name or name>=version).
satisfies() {
  local entry=$1 version=$2
  [[ -n $version ]] || return 1
  [[ $entry != *">="* ]] || dpkg --compare-versions "$version" ge "${entry#*>=}"
}

# Sets `missing` to the packages not installed at the version needed.
find_missing() {
  missing=()
  local entry
  for entry in "${packages[@]}"; do
    if ! satisfies "$entry" "$(installed_version "${entry%%>=*}")"; then
      missing+=("${entry%%>=*}")
    fi
  done
}

# True when apt's lists offer every missing package at the version needed.
lists_offer_missing() {
  local entry
  for entry in "${packages[@]}"; do
    if [[ " ${missing[*]} " == *" ${entry%%>=*} "* ]] &&
       ! satisfies "$entry" "$(candidate_version "${entry%%>=*}")"; then
      return 1
    fi
  done
}

find_missing
if [[ ${#missing[@]} == 0 ]]; then
  say "all ${#packages[@]} packages are installed"
  exit 0
fi
if [[ "$(id -u)" != 0 ]]; then
  say "missing or too old: ${missing[*]}"
  die "run as root, or: sudo apt-get install --no-install-recommends ${missing[*]}"
fi

export DEBIAN_FRONTEND=noninteractive
# An install that was interrupted half way makes every later apt-get stop
# with "dpkg was interrupted"; finish it first.
if [[ -n "$(ls -A /var/lib/dpkg/updates 2>/dev/null)" ]]; then
  say "finishing an interrupted install (dpkg --configure -a)"
  dpkg --configure -a
fi
# A fresh machine may have no package lists yet, or stale ones that offer
# an expat older than the one needed: get them before asking for anything.
if ! lists_offer_missing; then
  say "updating the package lists"
  apt-get update -qq
  lists_offer_missing || true
fi

say "installing ${missing[*]}"
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
still=("${missing[@]}")
find_missing
if [[ ${#missing[@]} != 0 ]]; then
  die "still missing or too old after installing: ${missing[*]}"
fi
say "installed ${#still[@]} packages: ${still[*]}"
