# Sourced by the benchmarks that work on real photographs, those of Debian's
# python3-skimage.  `photographs NAME WORK` prints their directory:
# SKIMAGE_DATA when set, else the package fetched with apt-get download and
# unpacked under WORK (nothing of it is kept beyond WORK).  When it cannot
# fetch them it says so as NAME and returns 1.
source "$(dirname "${BASH_SOURCE[0]}")/debianPackages.sh"

photographs() {
  if [[ -n ${SKIMAGE_DATA:-} ]]; then
    echo "$SKIMAGE_DATA"
    return
  fi
  unpackPackages "$1" "$2" "$2/skimage" python3-skimage || {
    echo "$1: set SKIMAGE_DATA to a directory of photographs" >&2
    return 1
  }
  echo "$2/skimage/usr/lib/python3/dist-packages/skimage/data"
}
