#!/usr/bin/env bash
# The program on an X server (run under xvfb-run), used with the keyboard alone: typing, Tab and
# Shift+Tab, Space on tabs and buttons, Ctrl+2, Ctrl+C on the preview and Ctrl+S; the clipboard
# read by xclip (another process) and decoded by zbarimg; the symbol dragged into another program.
# Usage: keyboard_clipboard_test.sh PATH_TO_GLYPHOR PATH_TO_DROP_TARGET
set -euo pipefail
here=$(dirname "$0")
# zbarimg -Sbinary hands over the symbol's bytes as they are, without guessing a charset.
# shellcheck source=x_session.sh
. "$here/x_session.sh"

drop_target=$2
sentence='键盘 only: 你好 Glyphor 42'
name='Zhang San'
company='Glyphor 公司'
private_home "$1"
start_window_manager || give_up "no window manager"
map_keys "$sentence" "$company"
start_glyphor

# The window opens with the short-text box ready for typing.
xdotool type --delay 60 "$sentence"
screen_reads "$sentence" || true
check "typed without the pointer, the symbol on screen reads back (read: '$read_back')" \
    test "$read_back" = "$sentence"

clipboard() { # TARGET: what the clipboard holds as that target
    xclip -selection clipboard -o -t "$1" 2>/dev/null
}
clipboard_decodes() { # EXPECTED
    local got=""
    for _ in $(seq 1 20); do
        clipboard image/png >"$work/clip.png" || true
        got=$(zbarimg --quiet --raw -Sbinary "$work/clip.png" 2>/dev/null || true)
        [ "$got" = "$1" ] && return 0
        sleep 0.25
    done
    echo "    the clipboard's picture reads '$got'"
    return 1
}
png_size() { identify -format '%w %h' "$1" 2>/dev/null; }

# Tab leaves the box for the preview (hidden controls are passed over); Ctrl+C there copies.
xdotool key Tab
sleep 0.3
xdotool key ctrl+c
check "Ctrl+C on the preview puts the symbol on the clipboard as a PNG" clipboard_decodes "$sentence"
check "the copied PNG has a quiet zone of 4 modules, 8 pixels a module (version 2: 33 x 8)" \
    test "$(png_size "$work/clip.png")" = "264 264"
check "the clipboard offers the encoded text as text" test "$(clipboard UTF8_STRING)" = "$sentence"

# Tab on to the preview's own buttons; Space on the copy button copies again after another
# program took the clipboard.
printf 'someone else' | xclip -selection clipboard -i
sleep 0.3
xdotool key Tab Tab
sleep 0.3
xdotool key space
check "Space on the copy button copies the symbol" clipboard_decodes "$sentence"

# With the pointer: hovering the preview shows "复制二维码", and a click copies.
printf 'someone else' | xclip -selection clipboard -i
sleep 0.3
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --sync $((X + 600)) $((Y + 180))
sleep 0.3
xdotool mousemove --sync $((X + 440 + 225)) $((Y + 100 + 160)) click 1
check "a click on the preview's copy button copies the symbol" clipboard_decodes "$sentence"

# Dragged out of the preview, the symbol drops into another program as a PNG and as a file.
mkdir -p "$work/dropped"
"$drop_target" "$work/dropped" >"$work/drop.log" 2>&1 &
target=$!
pids+=("$target")
target_window=$(timeout 30 xdotool search --sync --onlyvisible --name glyphor-drop-target |
    head -n 1 || true)
[ -n "$target_window" ] || give_up "the drop target appears"
# Side by side: the target at the top left, the window to its right.
xdotool windowsize "$target_window" 200 200
xdotool windowmove "$target_window" 0 0
xdotool windowmove "$window" 230 60
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --sync $((X + 600)) $((Y + 200))
sleep 0.3
xdotool mousedown 1
for step in $(seq 1 10); do
    xdotool mousemove $((X + 600 - step * 60)) $((Y + 200 - step * 10))
    sleep 0.1
done
xdotool mousemove 110 130
sleep 0.3
xdotool mousemove 100 130
sleep 0.3
xdotool mouseup 1
status=0
timeout 30 tail --pid="$target" -f /dev/null || status=$?
check "the drop target received the drop" test "$status" -eq 0 -a -s "$work/dropped/image_png"
dropped=$(zbarimg --quiet --raw -Sbinary "$work/dropped/image_png" 2>/dev/null || true)
check "the dropped PNG reads back the sentence" test "$dropped" = "$sentence"
file=$(sed -n 's#^file://##p' "$work/dropped/text_uri-list" 2>/dev/null | tr -d '\r' | head -n 1 || true)
check "the drop names a file that holds the same PNG" cmp -s "$file" "$work/dropped/image_png"
check "the dragged file is named as saved pictures are" \
    bash -c "[[ '$(basename "$file")' == Zenku_Glyphkit_??????????????.png ]]"
# (Qt offers a file's address as text too, as every file drag does; never the symbol's text.)
check "the only text a drag carries is the file's address" \
    bash -c "[ ! -e '$work/dropped/text_plain' ] || grep -q '^file://' '$work/dropped/text_plain'"

# The card with the keyboard: Ctrl+2 opens it in its first field; Tab walks the fields.
xdotool windowactivate --sync "$window"
sleep 0.3
xdotool key ctrl+2
sleep 0.3
xdotool type --delay 60 "$name"
xdotool key Tab
xdotool type --delay 60 "$company"
# Read off the screen until the symbol holds the whole card (a busy machine repaints late).
on_screen=""
for _ in $(seq 1 40); do
    import -window root "$work/screen.png"
    on_screen=$(zbarimg --quiet --raw -Sbinary "$work/screen.png" 2>/dev/null || true)
    [[ "$on_screen" == *"ORG:$company"* ]] && break
    sleep 0.25
done
# On past the other six fields and the clear button to the preview, which then shows its
# buttons over the symbol.
for _ in $(seq 1 8); do xdotool key Tab; done
sleep 0.3
xdotool key ctrl+c
card=""
for _ in $(seq 1 20); do
    clipboard image/png >"$work/card.png" || true
    card=$(zbarimg --quiet --raw -Sbinary "$work/card.png" 2>/dev/null || true)
    [[ "$card" == *"$company"* ]] && break
    sleep 0.25
done
check "the card typed with the keyboard is on the clipboard" \
    bash -c "[[ \"\$0\" == BEGIN:VCARD* && \"\$0\" == *'N:$name'* && \"\$0\" == *'ORG:$company'* ]]" \
    "$card"
check "and on the screen, as it was before the preview took the focus" \
    test "$on_screen" = "$card"

# Shift+Tab back to the tabs, Space on the short-text tab: the sentence is back.
xdotool key ctrl+2 # the first field again
for _ in 1 2 3; do xdotool key shift+Tab; done
xdotool key space
screen_reads "$sentence" || true
check "Shift+Tab and Space on the short-text tab bring the sentence back (read: '$read_back')" \
    test "$read_back" = "$sentence"

# Ctrl+S saves: the file dialog takes a name typed from the keyboard.
xdotool key ctrl+s
dialog=$(timeout 30 xdotool search --sync --onlyvisible --name '保存二维码' | head -n 1 || true)
check "Ctrl+S opens the save dialog" test -n "$dialog"
if [ -n "$dialog" ]; then
    sleep 0.5
    xdotool key ctrl+a
    xdotool type --delay 30 "$work/saved"
    xdotool key Return
    for _ in $(seq 1 40); do [ -s "$work/saved.bmp" ] && break; sleep 0.25; done
    check "the saved bitmap reads back the sentence" \
        test "$(zbarimg --quiet --raw -Sbinary "$work/saved.bmp" 2>/dev/null)" = "$sentence"
fi

stop_glyphor
finish
