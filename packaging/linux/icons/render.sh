#!/usr/bin/env bash
# Renders the PNG sizes of the application icon from pexolin-admin.svg (the
# product's mark, as the page's favicon). Run after changing the SVG and commit
# the PNGs: the package build then needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
    mkdir -p "$size"
    convert -background none -density 1536 pexolin-admin.svg -resize "${size}x${size}" \
        -define png:exclude-chunks=date,time -strip "PNG32:$size/pexolin-admin.png"
done
