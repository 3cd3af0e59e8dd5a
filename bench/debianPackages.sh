# Sourced by the benchmarks that work on images of Debian packages.
# `unpackPackages NAME WORK INTO PACKAGE...` downloads each PACKAGE with
# apt-get download into WORK and unpacks it into INTO (dpkg-deb -x: nothing
# is installed, nothing is kept beyond WORK and INTO).  A package it cannot
# download is left out, which it says as NAME; returns 1 when it could have
# none of them.
unpackPackages() {
  local name=$1 work=$2 into=$3 package unpacked=0
  shift 3
  for package in "$@"; do
    if ! (cd "$work" && apt-get download "$package" >/dev/null 2>&1); then
      echo "$name: cannot download $package; left out" >&2
      continue
    fi
    dpkg-deb -x "$work/${package}"_*.deb "$into" || return 1
    unpacked=$((unpacked + 1))
  done
  if [[ $unpacked == 0 ]]; then
    echo "$name: none of $* could be had" >&2
    return 1
  fi
}
