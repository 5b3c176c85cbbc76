#!/usr/bin/env bash
# The program for real on an X server (run under xvfb-run): a user types a Chinese sentence, a
# phone-like decoder reads the symbol off the screen, a second start brings the minimised window
# back and exits, and the quit word ends the first process.
# Usage: window_test.sh PATH_TO_GLYPHOR
set -euo pipefail

built=$1
sentence='二维码测试：你好，世界 Glyphor 123'
title='Glyphor$' # xdotool matches WM_NAME, which X keeps in Latin-1
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() { # description, then the command that must succeed
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAILED: $what"
        failed=$((failed + 1))
    fi
}

# A private home for everything the program writes, and a copy of the program with its
# resource folder, so the build tree stays as it was.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data
export XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config GLYPHOR_REGISTRY_ROOT=$work/registry
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/app"
chmod 700 "$XDG_RUNTIME_DIR"
cp "$built" "$work/app/glyphor"
cp -r "$(dirname "$built")/GlyphorRes" "$work/app/GlyphorRes"
glyphor=$work/app/glyphor

# A window manager, so that minimising and restoring mean what they mean on a desktop.
# On a busy machine the server may not take connections yet when the manager starts, and the
# manager then gives up. It announces itself before it adopts windows, and a window mapped in
# between can stay unmapped; only a probe window that it maps shows it is ready (a probe mapped
# before the announcement would show on its own). So start it, wait for the announcement, and
# probe, until it is ready.
probe_mapped() {
    local probe found=1
    xmessage -name glyphor-wm-probe -geometry +0+0 probe >/dev/null 2>&1 &
    probe=$!
    for _ in $(seq 1 20); do
        if xdotool search --onlyvisible --classname glyphor-wm-probe >/dev/null 2>&1; then
            found=0
            break
        fi
        sleep 0.25
    done
    kill "$probe" 2>/dev/null || true
    wait "$probe" 2>/dev/null || true
    return "$found"
}
start_window_manager() {
    for _ in 1 2 3; do
        openbox >"$work/openbox.log" 2>&1 &
        wm=$!
        pids+=("$wm")
        for _ in $(seq 1 80); do
            xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
            kill -0 "$wm" 2>/dev/null || break
            sleep 0.25
        done
        for _ in 1 2 3 4 5; do
            kill -0 "$wm" 2>/dev/null || break
            probe_mapped && return 0
        done
        echo "note: the window manager did not start:"
        sed 's/^/    /' "$work/openbox.log"
        kill "$wm" 2>/dev/null || true
    done
    return 1
}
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

# xdotool types a character outside the keyboard map by remapping a spare key for it and
# mapping it back at once; a busy program that reads the map late sees the key under another
# character. So each such character of the sentence gets a spare key of its own, once, while
# the window manager keeps the server from resetting the map.
export LC_ALL=C.UTF-8
mapfile -t spare < <(xmodmap -pke | awk 'NF == 3 { print $2 }')
declare -A mapped=()
for ((i = 0; i < ${#sentence}; i++)); do
    c=${sentence:i:1}
    code=$(printf '%d' "'$c")
    if ((code < 128)) || [ -n "${mapped[$c]:-}" ]; then
        continue
    fi
    if [ "${#mapped[@]}" -ge "${#spare[@]}" ]; then
        echo "FAILED: the keyboard map has only ${#spare[@]} spare keys"
        exit 1
    fi
    xmodmap -e "keycode ${spare[${#mapped[@]}]} = $(printf 'U%04X' "$code")"
    mapped[$c]=1
done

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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
