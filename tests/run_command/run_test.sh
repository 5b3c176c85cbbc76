#!/usr/bin/env bash
# The run command as a user runs it (under xvfb-run, with a window manager): scripts/run.sh opens
# the window with nothing else set up; the pointer picks long text, the keyboard types, a click
# on "生成二维码" shares it, a decoder reads the address off the screen and the page it names
# holds the text. The window's own zcsd signs with keys made for this user, keeps everything in
# private files, touches none of the user's settings, and is gone when the window closes. With
# --lan the address is the machine's local-network address.
# Usage: run_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../script_helpers.sh"

source_dir=$1
build=$2
text='长文本 <b>run</b> & share'
escaped='长文本 &lt;b&gt;run&lt;/b&gt; &amp; share'

give_up() {
    echo "FAILED: $1"
    [ -f "$work/run.log" ] && sed 's/^/    /' "$work/run.log"
    echo "$passed passed, $((failed + 1)) failed"
    exit 1
}

use_private_home
data=$XDG_DATA_HOME/Zenku/ZenkuPinyin
own=$data/Glyphor/zcsd
start_window_manager || give_up "no window manager"
export LC_ALL=C.UTF-8
map_spare_keys "$text" || give_up "the text cannot be typed"

# Starts the run command with ARGUMENTS; sets run_pid (the window's process: run.sh ends in exec)
# and the window's place.
run_window() {
    GLYPHOR_BUILD_DIR=$build "$source_dir/scripts/run.sh" "$@" >"$work/run.log" 2>&1 &
    run_pid=$!
    pids+=("$run_pid")
    glyphor_window "$run_pid" 300 || give_up "the run command opens the window"
    for _ in $(seq 1 40); do
        [ "$(xdotool getwindowfocus 2>/dev/null)" = "$window" ] && break
        xdotool windowactivate "$window" 2>/dev/null || true
        sleep 0.25
    done
}
at() { xdotool mousemove --sync $((X + $1)) $((Y + $2)) click 1; sleep 0.3; }

# Places in the window, from the skin: the long-text tab at (303,69), the box at (220,200), the
# build button at (600,445), the close button at (754,25).
share_text() {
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
}
modes_of() { stat -c '%a' "$@" | tr '\n' ' ' | sed 's/ $//'; }

# --- On loopback --------------------------------------------------------------------------
run_window
share_text
check "the symbol holds a signed address of a service on loopback (read: '$url')" \
    bash -c "[[ '$url' == http://127.0.0.1:[0-9]*/der-ador-02/Zenku_obj_*sign=MBOT:*'&time='* ]]"
page=$(curl --silent --noproxy '*' --max-time 30 "$url" || true)
check "the address serves the page with the typed text escaped" \
    bash -c "grep -qF -- '$escaped' <<<\"\$0\"" "$page"

service=$(pgrep -P "$run_pid" -x zcsd || true)
check "the window started one zcsd of its own" test "$(wc -w <<<"$service")" -eq 1
check "it listens on loopback, with the user's keys and data" \
    bash -c "tr '\0' ' ' </proc/$service/cmdline | grep -qF -- '--listen 127.0.0.1:0 --data $own/data --keys $own/keys --max-age 600'"
check "folders 0700, keys and log 0600" \
    test "$(modes_of "$own" "$own/data" "$own/keys" "$own/zcsd.log")" = "700 700 600 600"
access=$(sed -n 's/^\([A-Za-z0-9]*\):.*/\1/p' "$own/keys")
check "the address is signed with the user's own access key" \
    bash -c "[[ '$url' == *'sign=MBOT:$access:'* ]]"
check "the shipped keys are not the user's" bash -c "! grep -q Kx4mTq8WnLp2Rv7Ya1 '$own/keys'"
check "the journal is private" test "$(modes_of "$data/Glyphor/PagesToDelete.txt")" = 600
check "none of the user's settings was written" test ! -e "$data/debugset.ini"

at 754 25 # the close button
status=0
timeout 5 tail --pid="$run_pid" -f /dev/null || status=$?
check "the window's process ends when it closes" test "$status" -eq 0
check "its zcsd is gone with it" bash -c "! kill -0 $service 2>/dev/null"
check "so is the page's address" test "$(curl --silent --noproxy '*' --max-time 10 -o /dev/null \
    -w '%{http_code}' "$url" || true)" = 000

# --- On the local network -----------------------------------------------------------------
lan=$(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.connect(("192.0.2.1", 53)); print(s.getsockname()[0])
except OSError:
    pass' || true)
case "$lan" in
"" | 127.*) echo "note: this machine has no local-network address; --lan is not tried" ;;
*)
    run_window --lan
    share_text
    check "with --lan the address is the local-network one (read: '$url')" \
        bash -c "[[ '$url' == http://$lan:[0-9]*/der-ador-02/*sign=MBOT:* ]]"
    page=$(curl --silent --noproxy '*' --max-time 30 "$url" || true)
    check "and serves the page" bash -c "grep -qF -- '$escaped' <<<\"\$0\"" "$page"
    check "the quit word ends it" timeout 10 "$build/app/glyphor" --quit
    timeout 5 tail --pid="$run_pid" -f /dev/null || true
    check "with its zcsd" test -z "$(pgrep -f -- "--keys $own/keys" || true)"
    ;;
esac

finish
