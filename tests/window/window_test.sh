#!/usr/bin/env bash
# The program for real on an X server (run under xvfb-run): a user types a Chinese sentence, a
# phone-like decoder reads the symbol off the screen, a second start brings the minimised window
# back and exits, and the quit word ends the first process.
# Usage: window_test.sh PATH_TO_GLYPHOR
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../script_helpers.sh"

built=$1
sentence='二维码测试：你好，世界 Glyphor 123'
title='Glyphor$' # xdotool matches WM_NAME, which X keeps in Latin-1

use_private_home
copy_program "$built"
glyphor=$work/app/glyphor

if ! start_window_manager; then
    echo "FAILED: no window manager"
    echo "0 passed, 1 failed"
    exit 1
fi

"$glyphor" >"$work/first.log" 2>&1 &
first=$!
pids+=("$first")
window=$(timeout 60 xdotool search --sync --onlyvisible --name "$title" | head -n 1 || true)
check "the window appears" test -n "$window"
if [ -z "$window" ]; then
    echo "--- what glyphor said:"
    cat "$work/first.log"
    echo "--- glyphor still running: $(kill -0 "$first" 2>/dev/null && echo yes || echo no)"
    echo "--- windows on the display:"
    xwininfo -root -tree 2>&1 | grep -v '(has no name)' | head -n 20
    echo "0 passed, 1 failed"
    exit 1
fi

export LC_ALL=C.UTF-8
map_spare_keys "$sentence" || exit 1

# Click into the short-text box (left pane, below the tabs) and type.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --sync $((X + 150)) $((Y + 200)) click 1
xdotool type --delay 60 "$sentence"

# The symbol is redrawn after every key; read the screen until it shows the whole sentence.
read_back=""
for _ in $(seq 1 40); do
    import -window root "$work/screen.png"
    read_back=$(zbarimg --quiet --raw "$work/screen.png" 2>/dev/null || true)
    [ "$read_back" = "$sentence" ] && break
    sleep 0.25
done
check "the symbol on screen reads back the typed sentence (read: '$read_back')" \
    test "$read_back" = "$sentence"

# Waits (bounded) until the window is shown (1) or not (0); true when it got there.
window_shown() {
    local want=$1
    for _ in $(seq 1 40); do
        local now=0
        xdotool search --onlyvisible --name "$title" >/dev/null 2>&1 && now=1
        [ "$now" = "$want" ] && return 0
        sleep 0.25
    done
    return 1
}

# What the window manager and the server think of the window, for a failed check.
describe_window() {
    echo "--- window $window:"
    xprop -id "$window" WM_STATE _NET_WM_STATE 2>&1 | sed 's/^/    /'
    echo "--- visible windows named like it: $(xdotool search --onlyvisible --name "$title" | tr '\n' ' ')"
    echo "--- what glyphor said:"
    sed 's/^/    /' "$work/first.log"
    echo "--- window manager running: $(kill -0 "$wm" 2>/dev/null && echo yes || echo no); it said:"
    sed 's/^/    /' "$work/openbox.log"
    xprop -root _NET_SUPPORTING_WM_CHECK 2>&1 | sed 's/^/    /'
}

xdotool windowminimize "$window"
before=$failed
check "the window is minimised" window_shown 0
[ "$failed" -eq "$before" ] || describe_window
check "a second start exits at once" timeout 30 "$glyphor"
check "a second start brings the first window back" window_shown 1
check "the first process still runs" kill -0 "$first"

check "the quit word exits" timeout 30 "$glyphor" --quit
status=0
timeout 30 tail --pid="$first" -f /dev/null || status=$?
check "the quit word ends the first process" test "$status" -eq 0
wait "$first"
check "the first process exits cleanly" test $? -eq 0

finish
