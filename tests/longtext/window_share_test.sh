#!/usr/bin/env bash
# Long text in the program's real window (run under xvfb-run) against the real storage service,
# driven as a user drives it: the pointer picks the long-text tab and the box, the keyboard types
# a text with markup. With the service down, "生成二维码" fails with a line under the picture; the
# service started again, a click on that line's "重试" shares the text, a decoder reads the address
# off the screen, and the page it names holds the text. A window of another desktop session of
# the same user starts and leaves that page alone; "撤回并修改" deletes it. Then, with a service
# that never answers, the box takes no typing while the upload is on its way.
# Usage: window_share_test.sh PATH_TO_GLYPHOR PATH_TO_ZCSD [FOLDER_FOR_SCREENSHOTS]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../script_helpers.sh"

built=$1
zcsd_binary=$2
shots=${3:-}
text='长文本 <b>bold?</b> & more'
escaped='长文本 &lt;b&gt;bold?&lt;/b&gt; &amp; more'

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
zcsd_pid=""
start_zcsd() { # LISTEN
    rm -f "$work/zcsd/out"
    "$zcsd_binary" --listen "$1" --data "$work/zcsd/data" --keys "$work/zcsd/keys" \
        >"$work/zcsd/out" 2>>"$work/zcsd/log" &
    zcsd_pid=$!
    pids+=("$zcsd_pid")
    for _ in $(seq 1 100); do
        grep -q 'listening on' "$work/zcsd/out" 2>/dev/null && break
        sleep 0.1
    done
    host=$(sed -n 's/^zcsd listening on //p' "$work/zcsd/out")
    [ -n "$host" ] || give_up "zcsd did not start"
}
start_zcsd 127.0.0.1:0
printf '[default]\nzcshostname=%s\n' "$host" >"$XDG_DATA_HOME/Zenku/ZenkuPinyin/debugset.ini"

# A window manager gives the window the keyboard focus.
start_window_manager || give_up "no window manager"
export LC_ALL=C.UTF-8
map_spare_keys "$text" || give_up "the text cannot be typed"

start_window() {
    "$work/app/glyphor" >"$work/glyphor.log" 2>&1 &
    glyphor=$!
    pids+=("$glyphor")
    glyphor_window "$glyphor" || give_up "the window appears"
    for _ in $(seq 1 40); do
        [ "$(xdotool getwindowfocus 2>/dev/null)" = "$window" ] && break
        xdotool windowactivate "$window" 2>/dev/null || true
        sleep 0.25
    done
}
quit_window() {
    check "the quit word exits" timeout 30 "$work/app/glyphor" --quit
    local status=0
    timeout 30 tail --pid="$glyphor" -f /dev/null || status=$?
    check "the window's process ends" test "$status" -eq 0
}

# Places in the window, from the skin: tabs at y 52-86, the box at (20,100)-(420,364), the
# build button at (540,428)-(660,462), the withdraw button at (140,370)-(250,398), the preview
# at (440,100)-(760,420), the failure line at (452,362)-(748,418).
at() { xdotool mousemove --sync $((X + $1)) $((Y + $2)) click 1; sleep 0.3; }
screen_symbol() { # waits for a symbol holding an address; prints it
    local read=""
    for _ in $(seq 1 80); do
        import -window root "$work/screen.png"
        read=$(zbarimg --quiet --raw "$work/screen.png" 2>/dev/null || true)
        case "$read" in http://*) break ;; esac
        sleep 0.25
    done
    printf '%s' "$read"
}
# The middle of the failure line's link: the pixels in the accent colour under the picture.
retry_link() {
    import -window root "$work/screen.png"
    convert "$work/screen.png" -crop "296x56+$((X + 452))+$((Y + 362))" +repage txt:- |
        sed -n 's/^\([0-9]*\),\([0-9]*\): (\([0-9]*\),[0-9]*,\([0-9]*\)).*/\1 \2 \3 \4/p' |
        awk '$4 - $3 > 60 { x += $1; y += $2; n++ }
             END { if (n > 20) printf "%d %d\n", 452 + x / n, 362 + y / n }'
}

start_window
sleep 1 # the window takes its first clicks once it is mapped and focused
at 303 69
at 220 200
xdotool type --delay 80 "$text"
sleep 0.5

# The service is down: the share fails, and says so under the picture with a link to try again.
kill "$zcsd_pid"
wait "$zcsd_pid" 2>/dev/null || true
at 600 445
link=""
for _ in $(seq 1 80); do
    link=$(retry_link)
    [ -n "$link" ] && break
    sleep 0.25
done
check "a failed share shows a line with a link to try again under the picture" test -n "$link"
[ -n "$shots" ] && import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$shots/longtext_failed.png"
start_zcsd "$host"
[ -n "$link" ] && at $link

url=$(screen_symbol)
check "after the retry the symbol holds a signed address (read: '$url')" \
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

# Another desktop session of the same user opens its own window: its start leaves this
# window's page alone.
first=$glyphor
mkdir -m 700 "$work/run2"
XDG_RUNTIME_DIR=$work/run2 "$work/app/glyphor" >"$work/second.log" 2>&1 &
second=$!
pids+=("$second")
first_window=$window
check "a window of another session opens" glyphor_window "$second"
window=$first_window
eval "$(xdotool getwindowgeometry --shell "$window")"
sleep 2 # its start has had time to delete what it would delete
check "the start of another window leaves the shared page alone" test "$(status_of)" = 200
check "the other session's window quits" timeout 30 env XDG_RUNTIME_DIR="$work/run2" \
    "$work/app/glyphor" --quit
timeout 30 tail --pid="$second" -f /dev/null || true
xdotool windowactivate "$window" 2>/dev/null || true
sleep 0.5

at 195 384
gone=""
for _ in $(seq 1 40); do
    [ "$(status_of)" != 200 ] && gone=yes && break
    sleep 0.25
done
check "withdrawing deletes the page" test -n "$gone"
quit_window

# A service that takes the upload and never answers: the upload stays on its way, and the box
# takes no typing meanwhile; "撤回并修改" gives it back as it was.
python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c)
' >"$work/silent" &
pids+=("$!")
for _ in $(seq 1 100); do
    [ -s "$work/silent" ] && break
    sleep 0.1
done
printf '[default]\nzcshostname=127.0.0.1:%s\n' "$(cat "$work/silent")" \
    >"$XDG_DATA_HOME/Zenku/ZenkuPinyin/debugset.ini"
start_window
sleep 1
at 303 69
at 220 200
xdotool type --delay 80 "kept"
sleep 0.3
at 600 445
sleep 0.5
at 220 200
xdotool type --delay 80 "lost"
sleep 0.3
at 195 384 # "撤回并修改" while the upload is on its way
at 220 200
xdotool key ctrl+a ctrl+c
sleep 0.5
copied=$(xclip -o -selection clipboard 2>/dev/null || true)
check "the box took no typing while its text was on its way (it holds '$copied')" \
    test "$copied" = kept
quit_window

finish
