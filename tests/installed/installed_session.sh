#!/usr/bin/env bash
# Run by installed_share_test.sh as a new user, on a display of its own: the menu entry's
# command opens the installed window, the pointer and the keyboard share a long text, a decoder
# reads the address off the screen, and the page it names is read as a phone would (headless
# Chromium at a phone's size).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/script_helpers.sh"

text='装好就能分享 <i>long</i> & text'
escaped='装好就能分享 &lt;i&gt;long&lt;/i&gt; &amp; text'
own=$HOME/.local/share/Zenku/ZenkuPinyin/Glyphor/zcsd

give_up() {
    echo "FAILED: $1"
    [ -f "$work/glyphor.log" ] && sed 's/^/    /' "$work/glyphor.log"
    echo "$passed passed, $((failed + 1)) failed"
    exit 1
}

start_window_manager || give_up "no window manager"
export LC_ALL=C.UTF-8
map_spare_keys "$text" || give_up "the text cannot be typed"

command=$(sed -n 's/^Exec=//p' /usr/share/applications/glyphor.desktop)
check "the menu entry names a command ($command)" test -n "$command"
sh -c "exec $command" >"$work/glyphor.log" 2>&1 &
glyphor=$!
pids+=("$glyphor")
glyphor_window "$glyphor" 120 || give_up "the installed window opens"
for _ in $(seq 1 40); do
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$window" ] && break
    xdotool windowactivate "$window" 2>/dev/null || true
    sleep 0.25
done
at() { xdotool mousemove --sync $((X + $1)) $((Y + $2)) click 1; sleep 0.3; }

# The long-text tab, the box, then "生成二维码" (places from the skin).
at 303 69
at 220 200
xdotool type --delay 60 "$text"
sleep 0.5
at 600 445
url=""
for _ in $(seq 1 80); do
    import -window root "$work/screen.png"
    url=$(zbarimg --quiet --raw "$work/screen.png" 2>/dev/null || true)
    case "$url" in http://*) break ;; esac
    sleep 0.25
done
check "the symbol holds the address of a page on this machine (read: '$url')" \
    bash -c "[[ '$url' == http://127.0.0.1:[0-9]*/der-ador-02/Zenku_obj_*sign=MBOT:* ]]"

profile=$work/chromium
dom=$(timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --window-size=390,844 --dump-dom "$url" 2>/dev/null || true)
check "a phone-sized browser reads the page with the typed text" \
    bash -c "grep -qF -- '$escaped' <<<\"\$0\"" "$dom"
timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --window-size=390,844 --hide-scrollbars \
    --screenshot="$work/phone.png" "$url" >/dev/null 2>&1 || true
check "and shows it on a 390 x 844 screen" \
    test "$(identify -format '%wx%h' "$work/phone.png" 2>/dev/null)" = 390x844

service=$(pgrep -P "$glyphor" -x zcsd || true)
check "the window runs the installed zcsd" \
    test "$(readlink "/proc/$service/exe" 2>/dev/null)" = /usr/bin/zcsd
check "with keys made for this user, private" test "$(stat -c '%a %U' "$own/keys")" = "600 $USER"
check "in a private folder" test "$(stat -c '%a' "$own")" = 700

at 754 25 # the close button
status=0
timeout 5 tail --pid="$glyphor" -f /dev/null || status=$?
check "closing the window ends the program" test "$status" -eq 0
check "and its zcsd" bash -c "! kill -0 $service 2>/dev/null"
finish
