#!/usr/bin/env bash
# The program at 200% desktop scaling (QT_SCALE_FACTOR=2, run under xvfb-run): the window is laid
# out at twice its size, and the symbol on screen decodes with every module an exact square of
# one size (module_grid.py), for a short text and for a long one.
# Usage: scale_test.sh PATH_TO_GLYPHOR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=x_session.sh
. "$here/x_session.sh"

short='200% 缩放'
long=$(printf 'Glyphor at twice the size, module by module. %.0s' 1 2 3 | cut -c1-140)
private_home "$1"
start_window_manager || give_up "no window manager"
map_keys "$short"
start_glyphor QT_SCALE_FACTOR=2
check "the window is laid out at twice its size (got ${WIDTH}x${HEIGHT})" \
    test "$WIDTH" -eq 1560 -a "$HEIGHT" -eq 960

# The preview at 2 x (440,100)-(760,420) in the window, cut out of a screenshot.
preview_reads() { # EXPECTED NAME
    local got=""
    for _ in $(seq 1 40); do
        import -window root -crop "640x640+$((X + 880))+$((Y + 200))" +repage "$work/$2.png"
        got=$(zbarimg --quiet --raw -Sbinary "$work/$2.png" 2>/dev/null || true)
        [ "$got" = "$1" ] && return 0
        sleep 0.25
    done
    echo "    read '$got'"
    return 1
}

xdotool type --delay 60 "$short"
check "the short text's symbol decodes off the screen" preview_reads "$short" short
convert "$work/short.png" -colorspace Gray -depth 8 "$work/short.pgm"
check "its modules are exact squares of one size" /usr/bin/python3 "$here/module_grid.py" \
    "$work/short.pgm"

xdotool key ctrl+a
xdotool type --delay 5 "$long"
check "a larger symbol decodes too" preview_reads "$long" long
convert "$work/long.png" -colorspace Gray -depth 8 "$work/long.pgm"
check "and its modules are exact squares as well" /usr/bin/python3 "$here/module_grid.py" \
    "$work/long.pgm"

stop_glyphor
finish
