#!/usr/bin/env bash
# The program on a desktop (run under xvfb-run) with a window manager (openbox) and a compositor
# (xcompmgr) that the test starts and stops, as a user and a panel meet it:
# - one entry for a taskbar: of the program's windows the manager lists, only the window lacks
#   the skip-taskbar state; the shadow companion skips taskbar and pager, names the window as its
#   owner and shares its class;
# - the shadow while a compositor runs, never over the window; none, and no black frame round
#   the window, once the compositor stops; back when it starts again;
# - a save started with the pointer: the overlay keeps "保存二维码" and a brief "已保存" line shows
#   above the preview; Ctrl+C on the preview shows "已复制";
# - the phone icon's picture opens above the icon and the download link, leaving the link as it
#   was.
# Usage: desktop_test.sh PATH_TO_GLYPHOR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=x_session.sh
. "$here/x_session.sh"

desktop=6688AA
private_home "$1"
start_window_manager || give_up "no window manager"
xsetroot -solid "#$desktop"

compositor=""
start_compositor() {
    xcompmgr >"$work/xcompmgr.log" 2>&1 &
    compositor=$!
    pids+=("$compositor")
    # It names the window that holds its selection "xcompmgr", just before it takes it.
    for _ in $(seq 1 40); do
        xdotool search --name '^xcompmgr$' >/dev/null 2>&1 && break
        sleep 0.25
    done
    sleep 0.3
}
stop_compositor() {
    kill "$compositor" 2>/dev/null || true
    wait "$compositor" 2>/dev/null || true
}

screenshot() { import -window root "$work/screen.png"; }
# The colour of a pixel of the last screenshot, as RRGGBB.
pixel() { # X Y
    convert "$work/screen.png" -format '%[hex:p{'"$1,$2"'}]' info: | cut -c1-6
}
# How far two colours are apart: the largest difference of a channel.
distance() { # RRGGBB RRGGBB
    local a=$1 b=$2 d=0 i x y
    for i in 0 2 4; do
        x=$((16#${a:i:2})) y=$((16#${b:i:2}))
        ((x - y > d)) && d=$((x - y))
        ((y - x > d)) && d=$((y - x))
    done
    echo "$d"
}
near() { [ "$(distance "$1" "$2")" -le 8 ]; } # RRGGBB RRGGBB
# Two window ids (0x... or decimal) name the same window; false for anything else.
same_window() { [ -n "$1" ] && [ -n "$2" ] && ( (($1 == $2)) ) 2>/dev/null; }

# The program's windows that the window manager manages, by _NET_WM_PID.
managed_windows() {
    local id
    for id in $(xprop -root _NET_CLIENT_LIST | sed 's/.*# //; s/,//g'); do
        [ "$(xprop -id "$id" _NET_WM_PID | sed 's/.* = //')" = "$glyphor_pid" ] && echo "$id"
    done
}
# Of those, the ones a panel lists: without the skip-taskbar state.
taskbar_windows() {
    local id
    for id in $(managed_windows); do
        xprop -id "$id" _NET_WM_STATE | grep -q _NET_WM_STATE_SKIP_TASKBAR || echo "$id"
    done
}
only_the_window_listed() {
    local listed
    listed=$(taskbar_windows | tr '\n' ' ')
    [ "$(echo "$listed" | wc -w)" -eq 1 ] && same_window "$listed" "$window"
}
companion() { # the managed window of ours that is not the main window
    local id
    for id in $(managed_windows); do
        same_window "$id" "$window" || echo "$id"
    done
}
# Waits (bounded) until the manager manages N windows of ours.
managed_count_is() { # N
    for _ in $(seq 1 40); do
        [ "$(managed_windows | wc -l)" -eq "$1" ] && return 0
        sleep 0.25
    done
    return 1
}

# Every pixel of a ring 14 pixels wide round the window has the desktop's colour.
bare_round_window() {
    local out="$work/ring.txt"
    convert "$work/screen.png" -crop "$((WIDTH + 28))x$((HEIGHT + 28))+$((X - 14))+$((Y - 14))" \
        +repage -fill none -draw "rectangle 14,14 $((WIDTH + 13)),$((HEIGHT + 13))" \
        -region "${WIDTH}x${HEIGHT}+14+14" -fill "#$desktop" -colorize 100 +region \
        -format '%c' histogram:info: >"$out"
    # One colour only, the desktop's.
    [ "$(grep -c . "$out")" -eq 1 ] && grep -qi "#$desktop" "$out"
}
waits_until() { # COMMAND...: tries it for up to 10 s, taking a screenshot before each try
    for _ in $(seq 1 40); do
        screenshot
        "$@" && return 0
        sleep 0.25
    done
    return 1
}

# --- One taskbar entry, and the shadow with a compositor --------------------------------------
start_compositor
sleep 1
start_glyphor
check "the window manager manages the window and its shadow companion" managed_count_is 2
check "a panel lists one window of the program: the window itself (listed: $(taskbar_windows |
    tr '\n' ' '))" only_the_window_listed
shadow=$(companion | head -n 1)
check "the companion skips taskbar and pager" \
    bash -c "xprop -id '$shadow' _NET_WM_STATE | grep -q SKIP_TASKBAR &&
             xprop -id '$shadow' _NET_WM_STATE | grep -q SKIP_PAGER"
check "the companion names the window as its owner" \
    same_window "$(xprop -id "$shadow" WM_TRANSIENT_FOR | sed -n 's/.*# //p')" "$window"
check "the companion has the window's class" \
    test "$(xprop -id "$shadow" WM_CLASS)" = "$(xprop -id "$window" WM_CLASS)"

eval "$(xdotool getwindowgeometry --shell "$window")"
# Just left of the window, where the shadow is darkest, against the desktop far away (the
# compositor paints a desktop of its own).
shadowed() {
    local margin far
    margin=$(pixel $((X - 2)) $((Y + HEIGHT / 2)))
    far=$(pixel 3 3)
    [ "$(distance "$margin" "$far")" -ge 16 ]
}
check "with a compositor the window has a shadow" waits_until shadowed
check "and the shadow never lies over the window (its edge is white)" \
    near "$(pixel $((X + 3)) $((Y + HEIGHT / 2)))" FFFFFF

# --- Without a compositor: no companion, no frame ---------------------------------------------
stop_compositor
check "without a compositor the companion is gone" managed_count_is 1
check "and nothing but the desktop shows round the window (no black frame)" \
    waits_until bare_round_window
check "the window is still the one taskbar entry" only_the_window_listed

start_compositor
check "a compositor started again brings the companion back" managed_count_is 2
check "still out of the taskbar" only_the_window_listed
check "and the shadow with it" waits_until shadowed

# --- Saving with the pointer, copying with the keyboard ---------------------------------------
sentence='saved with the pointer'
xdotool mousemove --sync $((X + 150)) $((Y + 200)) click 1
xdotool type --delay 40 "$sentence"
screen_reads "$sentence" || true
# The overlay's buttons: "保存二维码" at (480,240)-(590,280) of the window, the confirmation line
# at (440,58)-(760,84).
save_x=$((X + 535)) save_y=$((Y + 260))
confirmation_shown() { near "$(pixel $((X + 444)) $((Y + 62)))" E6F4EA; }
save_button_shown() {
    local p
    p=$(pixel $((X + 484)) $((Y + 244)))
    near "$p" 1A6FB8 || near "$p" 155A96
}
xdotool mousemove --sync $((X + 600)) $((Y + 330))
sleep 0.3
xdotool mousemove --sync "$save_x" "$save_y"
check "hovering the preview offers 保存二维码" waits_until save_button_shown
xdotool click 1
dialog=$(timeout 30 xdotool search --sync --onlyvisible --name '保存二维码' | head -n 1 || true)
[ -n "$dialog" ] || give_up "the save dialog opens"
sleep 0.5
xdotool key ctrl+a
xdotool type --delay 20 "$work/pointer"
xdotool key Return
for _ in $(seq 1 40); do [ -s "$work/pointer.bmp" ] && break; sleep 0.25; done
check "the symbol is saved" \
    test "$(zbarimg --quiet --raw -Sbinary "$work/pointer.bmp" 2>/dev/null)" = "$sentence"
check "the window says it was saved" waits_until confirmation_shown
check "and the overlay, under the pointer that has not moved, still offers 保存二维码" \
    save_button_shown
cp "$work/screen.png" "$work/saved.png"
check "the line goes after a few seconds" waits_until eval '! confirmation_shown'

# Keyboard: back to the box, Tab to the preview, Ctrl+C.
xdotool mousemove --sync $((X + 150)) $((Y + 200)) click 1
xdotool key Tab
sleep 0.3
xdotool key ctrl+c
check "Ctrl+C on the preview says it was copied" waits_until confirmation_shown
check "what was copied is the symbol" \
    test "$(xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null)" = "$sentence"

# --- The phone icon ---------------------------------------------------------------------------
# The icon at (20,448)-(42,470), the link at (48,448)-(300,470), the picture at (12,244)-(172,444).
xdotool mousemove --sync $((X + 400)) $((Y + 455))
sleep 0.5
screenshot
convert "$work/screen.png" -crop "252x22+$((X + 48))+$((Y + 448))" +repage "$work/link_before.png"
# A point of the phone drawn in the picture, over the empty text box.
picture_shown() { near "$(pixel $((X + 58)) $((Y + 344)))" 5C6370; }
check "the picture is not there before" eval '! picture_shown'
xdotool mousemove --sync $((X + 31)) $((Y + 459))
check "hovering the phone icon opens its picture" waits_until picture_shown
convert "$work/screen.png" -crop "252x22+$((X + 48))+$((Y + 448))" +repage "$work/link_after.png"
check "the download link beside it stays uncovered" \
    test "$(compare -metric AE "$work/link_before.png" "$work/link_after.png" null: 2>&1)" = 0
xdotool mousemove --sync $((X + 400)) $((Y + 455))
check "the picture goes with the pointer" waits_until eval '! picture_shown'

stop_glyphor
stop_compositor
finish
