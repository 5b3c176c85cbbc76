#!/usr/bin/env bash
# Draws the state pictures of the preview into res/GlyphorRes with ImageMagick. The pictures are
# committed; run this again only to change them. Usage: tools/make_pictures.sh [OUTPUT_FOLDER]
set -euo pipefail
out="${1:-$(dirname "$0")/../res/GlyphorRes}"
mkdir -p "$out"
size=320
grey='#C9CED8'
ink='#5C6370'
blue='#1A6FB8' # the window's accent colour
red='#C73000'

# Empty preview: the outline of a symbol still to come, three finder patterns and a few modules.
empty=(-size ${size}x${size} xc:white)
for corner in 20,20 230,20 20,230; do
    x=${corner%,*}
    y=${corner#*,}
    empty+=(-fill none -stroke "$grey" -strokewidth 10
            -draw "roundrectangle $((x + 5)),$((y + 5)) $((x + 65)),$((y + 65)) 6,6"
            -fill "$grey" -stroke none
            -draw "roundrectangle $((x + 20)),$((y + 20)) $((x + 50)),$((y + 50)) 4,4")
done
empty+=(-fill "$grey" -stroke none)
for cell in 110,40 150,40 190,60 110,100 170,120 130,150 210,150 40,130 80,170 250,130 \
            150,190 190,210 230,190 270,230 150,250 210,270 250,270 110,230; do
    x=${cell%,*}
    y=${cell#*,}
    empty+=(-draw "roundrectangle $x,$y $((x + 22)),$((y + 22)) 4,4")
done
convert "${empty[@]}" -strip "$out/qrempty.png"

# Time-out: a clock whose time has run out.
convert -size ${size}x${size} xc:white \
    -fill none -stroke "$ink" -strokewidth 14 -draw "circle 160,160 160,50" \
    -stroke "$ink" -strokewidth 14 -draw "line 160,160 160,95" -draw "line 160,160 210,185" \
    -fill "$red" -stroke none -draw "circle 160,160 160,150" \
    -strip "$out/qrtimeout.png"

# Upload failed: a cloud with a cross, in the upper part: the window writes what failed and what
# to do in the space below it.
convert -size ${size}x${size} xc:white \
    -fill "$ink" -stroke none \
    -draw "circle 120,125 120,75" -draw "circle 175,95 175,30" -draw "circle 225,135 225,95" \
    -draw "roundrectangle 70,125 265,175 25,25" \
    -stroke "$red" -strokewidth 16 -draw "line 135,195 185,245" -draw "line 185,195 135,245" \
    -strip "$out/qrweberror.png"

# Uploading: twelve dots around a circle, one bright dot running round, 80 ms a step, forever.
frames=()
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for step in $(seq 0 11); do
    draw=()
    for dot in $(seq 0 11); do
        angle=$(awk -v d="$dot" 'BEGIN { printf "%.4f", d * 3.14159265 / 6 }')
        x=$(awk -v a="$angle" 'BEGIN { printf "%d", 160 + 70 * sin(a) }')
        y=$(awk -v a="$angle" 'BEGIN { printf "%d", 160 - 70 * cos(a) }')
        age=$(( (step - dot + 12) % 12 ))
        colour=$grey
        radius=9
        if [ "$age" -eq 0 ]; then colour=$blue; radius=14;
        elif [ "$age" -le 2 ]; then colour='#7FA9D6'; radius=11; fi
        draw+=(-fill "$colour" -draw "circle $x,$y $((x + radius)),$y")
    done
    convert -size ${size}x${size} xc:white "${draw[@]}" "$tmp/frame$(printf %02d "$step").png"
    frames+=("$tmp/frame$(printf %02d "$step").png")
done
convert -delay 8 -loop 0 "${frames[@]}" -layers Optimize "$out/qrloading.gif"


# The window's soft shadow: a nine-grid picture for the translucent companion window, 14 pixels
# of shadow around a transparent middle.
convert -size 120x120 xc:none -fill 'rgba(20,30,50,0.55)' \
    -draw "roundrectangle 14,16 106,108 10,10" -blur 0x6 \
    -fill none -draw "rectangle 20,20 100,100" \
    "$out/shadow.png"

# Window icon: a small symbol in the brand blue of the desktop icon (res/icons/glyphor.svg).
brand='#228EE6'
convert -size 64x64 xc:none -fill "$brand" -draw "roundrectangle 2,2 62,62 12,12" \
    -fill white -draw "rectangle 12,12 28,28" -draw "rectangle 36,12 52,28" \
    -draw "rectangle 12,36 28,52" -draw "rectangle 38,38 44,44" -draw "rectangle 46,46 52,52" \
    -fill "$brand" -draw "rectangle 17,17 23,23" -draw "rectangle 41,17 47,23" \
    -draw "rectangle 17,41 23,47" \
    "$out/glyphor.png"

# The download button beside the link: a phone in the accent colour, drawn at twice its size on
# the screen so it stays sharp at 200% scaling.
convert -size 44x44 xc:none -fill none -stroke "$blue" -strokewidth 4 \
    -draw "roundrectangle 11,3 33,41 5,5" \
    -stroke none -fill "$blue" -draw "rectangle 13,8 31,11" -draw "circle 22,35 22,37" \
    "$out/phone.png"

# Shown while the pointer rests on the download button: a phone with a keyboard.
convert -size 160x200 xc:white -fill none -stroke "#E9EAED" -strokewidth 2 \
    -draw "roundrectangle 1,1 158,198 10,10" \
    -stroke "$ink" -strokewidth 6 -draw "roundrectangle 45,25 115,175 12,12" \
    -stroke none -fill "$blue" -draw "rectangle 55,110 105,160" \
    -fill white -draw "rectangle 60,116 70,124" -draw "rectangle 75,116 85,124" \
    -draw "rectangle 90,116 100,124" -draw "rectangle 60,130 70,138" \
    -draw "rectangle 75,130 85,138" -draw "rectangle 90,130 100,138" \
    -draw "rectangle 65,145 95,152" \
    "$out/mobileime.png"
echo "Pictures written to $out"
