#!/usr/bin/env bash
# Renders the program's icon, res/icons/glyphor.svg, at the sizes desktops look for in the hicolor
# theme. The pictures are committed; run this again only to change them.
# Usage: tools/make_icons.sh [OUTPUT_FOLDER]   (needs rsvg-convert, from librsvg2-bin)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out="${1:-$here/res/icons/hicolor}"
for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "$out/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" -o "$out/${size}x${size}/apps/glyphor.png" \
        "$here/res/icons/glyphor.svg"
done
echo "Icons written to $out"
