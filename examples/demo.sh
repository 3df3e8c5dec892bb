#!/bin/sh
# Runs the main jobs on a copy of the sample docs (never in place).
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$here/docs" "$work/docs" 2>/dev/null || mkdir -p "$work/docs"
echo "lorewick demo on a copy of examples/docs"
for step in "$here"/demo.d/*.sh; do
    [ -e "$step" ] || continue
    . "$step"
done
