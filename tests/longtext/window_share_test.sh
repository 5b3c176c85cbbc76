#!/usr/bin/env bash
# Long text in the program's real window (run under xvfb-run) against the real storage service:
# the pointer picks the long-text tab and the box, the keyboard types a text with markup, a
# click on "生成二维码" shares it, a decoder reads the address off the screen, and the page it
# names holds the text; a click on "撤回并修改" deletes the page.
# Usage: window_share_test.sh PATH_TO_GLYPHOR PATH_TO_ZCSD [FOLDER_FOR_SCREENSHOTS]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../script_helpers.sh"

built=$1
zcsd_binary=$2
shots=${3:-}
text='长文本 <b>bold?</b> & more'
escaped='长文本 &lt;b&gt;bold?&lt;/b&gt; &amp; more'
title='Glyphor$'

give_up() {
    echo "FAILED: $1"
    [ -f "$work/glyphor.log" ] && sed 's/^/    /' "$work/glyphor.log"
    echo "$passed passed, $((failed + 1)) failed"
    exit 1
}

use_private_home
copy_program "$built"
mkdir -p "$XDG_DATA_HOME/Zenku/ZenkuPinyin" "$work/zcsd"

# The storage service on a free loopback port, with the keys the program ships with.
sed -n 's/^zcsak=//p; s/^zcssk=//p' "$work/app/GlyphorRes/storage.ini" | paste -sd: >"$work/zcsd/keys"
chmod 600 "$work/zcsd/keys"
"$zcsd_binary" --listen 127.0.0.1:0 --data "$work/zcsd/data" --keys "$work/zcsd/keys" \
    >"$work/zcsd/out" 2>"$work/zcsd/log" &
pids+=("$!")
for _ in $(seq 1 100); do
    grep -q 'listening on' "$work/zcsd/out" 2>/dev/null && break
    sleep 0.1
done
host=$(sed -n 's/^zcsd listening on //p' "$work/zcsd/out")
[ -n "$host" ] || give_up "zcsd did not start"
printf '[default]\nzcshostname=%s\n' "$host" >"$XDG_DATA_HOME/Zenku/ZenkuPinyin/debugset.ini"

# A window manager gives the window the keyboard focus.
start_window_manager || give_up "no window manager"

"$work/app/glyphor" >"$work/glyphor.log" 2>&1 &
glyphor=$!
pids+=("$glyphor")
window=$(timeout 60 xdotool search --sync --onlyvisible --name "$title" | head -n 1 || true)
[ -n "$window" ] || give_up "the window appears"

export LC_ALL=C.UTF-8
map_spare_keys "$text" || give_up "the text cannot be typed"

# Places in the window, from the skin: tabs at y 52-86, the box at (20,100)-(420,364), the
# build button at (540,428)-(660,462), the withdraw button at (140,370)-(250,398), the preview
# at (440,100)-(760,420).
eval "$(xdotool getwindowgeometry --shell "$window")"
at() { xdotool mousemove --sync $((X + $1)) $((Y + $2)) click 1; sleep 0.3; }
sleep 1 # the window takes its first clicks once it is mapped and focused
at 303 69
at 220 200
xdotool type --delay 80 "$text"
sleep 0.5
at 600 445

url=""
for _ in $(seq 1 80); do
    import -window root "$work/screen.png"
    url=$(zbarimg --quiet --raw "$work/screen.png" 2>/dev/null || true)
    case "$url" in http://*) break ;; esac
    sleep 0.25
done
check "the symbol on screen holds a signed address (read: '$url')" \
    bash -c "[[ '$url' == http://$host/*sign=MBOT:*'&time='* ]]"
page=$(curl --silent --noproxy '*' --max-time 30 "$url" || true)
check "the address serves the page with the typed text escaped" \
    bash -c "grep -qF -- '$escaped' <<<\"\$0\"" "$page"
if [ -n "$shots" ]; then
    sleep 2 # a few seconds of the countdown
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$shots/longtext_shared.png"
fi

status_of() { curl --silent --noproxy '*' --max-time 30 -o /dev/null -w '%{http_code}' "$url"; }
check "the page is there while shared" test "$(status_of)" = 200
at 195 384
gone=""
for _ in $(seq 1 40); do
    [ "$(status_of)" != 200 ] && gone=yes && break
    sleep 0.25
done
check "withdrawing deletes the page" test -n "$gone"

check "the quit word exits" timeout 30 "$work/app/glyphor" --quit
status=0
timeout 30 tail --pid="$glyphor" -f /dev/null || status=$?
check "the window's process ends" test "$status" -eq 0

finish
