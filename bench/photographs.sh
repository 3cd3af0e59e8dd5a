# Sourced by the benchmarks that work on real photographs, those of Debian's
# python3-skimage.  `photographs NAME WORK` prints their directory:
# SKIMAGE_DATA when set, else the package fetched with apt-get download and
# unpacked under WORK (nothing of it is kept beyond WORK).  When it cannot
# fetch them it says so as NAME and returns 1.
photographs() {
  if [[ -n ${SKIMAGE_DATA:-} ]]; then
    echo "$SKIMAGE_DATA"
    return
  fi
  (cd "$2" && apt-get download python3-skimage >/dev/null 2>&1) || {
    echo "$1: cannot download python3-skimage; set SKIMAGE_DATA" >&2
    return 1
  }
  dpkg-deb -x "$2"/python3-skimage_*.deb "$2/skimage" || return 1
  echo "$2/skimage/usr/lib/python3/dist-packages/skimage/data"
}
