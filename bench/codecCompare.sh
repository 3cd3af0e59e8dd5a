#!/usr/bin/env bash
# TOBRIK's PNG and JPEG decoding against cv::imdecode's on real images:
#
#   bash bench/codecCompare.sh [PACKAGE...]
#
# Downloads Debian packages that carry pictures (default: adwaita-icon-theme,
# hicolor-icon-theme, python3-skimage, python-matplotlib-data, desktop-base)
# with apt-get download, unpacks them under a scratch directory (nothing is
# kept), and runs build/bench/codecCompare over every .png, .jpg and .jpeg in
# them: whole decodes and, for JPEGs, every reduced one; and over JPEGs made
# of each picture's pixels (baseline, progressive, grey with restarts, each
# also cut short).  Prints the mismatches and the totals; status 1 when any
# image differs.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=("$@")
if [[ ${#packages[@]} == 0 ]]; then
  packages=(adwaita-icon-theme hicolor-icon-theme python3-skimage
            python-matplotlib-data desktop-base)
fi
TOBRIK_BUILD_TARGETS=codecCompare bash scripts/build.sh build >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_codecs_XXXXXX")
trap 'rm -rf "$work"' EXIT
source bench/debianPackages.sh
unpackPackages codecCompare "$work" "$work/tree" "${packages[@]}"
find "$work/tree" -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \) |
  sort >"$work/list"
echo "codecCompare: $(wc -l <"$work/list") files from ${packages[*]}"
mkdir "$work/derived"
build/bench/codecCompare "$work/list" "$work/derived"
