#!/usr/bin/env bash
# Runs the README's Python example (the first python block of its section
# "From Python") with Debian's python3 and the module of the build given
# (default build/), in a fresh folder under it, from the project folder's
# paths.
source "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
[[ -f $build/python/tobrik/__init__.py ]] ||
  die "no Python module in $build/python (build the target tobrik_python)"
example=$(awk '/^## /{inside = ($0 ~ /^## From Python/)}
  inside && /^```python$/ {taking = 1; next}
  taking && /^```$/ {exit}
  taking {print}' README.md)
[[ -n $example ]] || die "README.md's section \"From Python\" holds no python block"
work=$(mktemp -d "$build/python-example.XXXXXX")
trap 'rm -rf "$work"' EXIT
ln -s "$PWD/examples" "$work/examples"
(cd "$work" && PYTHONPATH=$build/python /usr/bin/python3 -c "$example")
say "ran the README's Python example"
