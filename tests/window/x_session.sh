# Shared by the window tests that drive the real program on an X server (under xvfb-run): a
# private home, a window manager, keys for any character, checks and screenshots.
# Source it; it sets work, pids and the counters, and cleans up on exit.

work=$(mktemp -d)
pids=()
passed=0
failed=0
read_back=""
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -n "${KEEP_WORK:-}" ] && cp -r "$work"/. "$KEEP_WORK"/ 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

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
give_up() {
    echo "FAILED: $1"
    [ -f "$work/glyphor.log" ] && sed 's/^/    /' "$work/glyphor.log"
    echo "$passed passed, $((failed + 1)) failed"
    exit 1
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

# Everything the program writes goes under $work; the program runs from a copy with its
# resource folder, so the build tree stays as it was.
private_home() { # PATH_TO_GLYPHOR
    export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data
    export XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
    export GLYPHOR_REGISTRY_ROOT=$work/registry
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/app"
    chmod 700 "$XDG_RUNTIME_DIR"
    cp "$1" "$work/app/glyphor"
    cp -r "$(dirname "$1")/GlyphorRes" "$work/app/GlyphorRes"
    glyphor=$work/app/glyphor
}

# A window manager gives windows the keyboard focus. It may start before the server takes
# connections and give up, so it is started until a probe window it maps shows it is ready.
start_window_manager() {
    local wm
    for _ in 1 2 3; do
        openbox >"$work/openbox.log" 2>&1 &
        wm=$!
        pids+=("$wm")
        for _ in $(seq 1 80); do
            xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
            kill -0 "$wm" 2>/dev/null || break
            sleep 0.25
        done
        local probe
        xmessage -name glyphor-wm-probe -geometry +0+0 probe >/dev/null 2>&1 &
        probe=$!
        for _ in $(seq 1 20); do
            if xdotool search --onlyvisible --classname glyphor-wm-probe >/dev/null 2>&1; then
                kill "$probe" 2>/dev/null || true
                wait "$probe" 2>/dev/null || true
                return 0
            fi
            sleep 0.25
        done
        kill "$probe" "$wm" 2>/dev/null || true
    done
    return 1
}

# xdotool types a character outside the keyboard map by remapping a spare key for a moment, which
# a busy program can read late; so every such character of the texts gets a spare key of its own.
map_keys() { # TEXT...
    export LC_ALL=C.UTF-8
    local spare text c code used=0
    local -A mapped=()
    mapfile -t spare < <(xmodmap -pke | awk 'NF == 3 { print $2 }')
    for text in "$@"; do
        for ((i = 0; i < ${#text}; i++)); do
            c=${text:i:1}
            code=$(printf '%d' "'$c")
            if ((code < 128)) || [ -n "${mapped[$c]:-}" ]; then
                continue
            fi
            xmodmap -e "keycode ${spare[$used]} = $(printf 'U%04X' "$code")"
            mapped[$c]=1
            used=$((used + 1))
        done
    done
}

start_glyphor() { # [ENVIRONMENT ASSIGNMENTS...]
    env "$@" "$glyphor" >"$work/glyphor.log" 2>&1 &
    glyphor_pid=$!
    pids+=("$glyphor_pid")
    window=$(timeout 60 xdotool search --sync --onlyvisible --name 'Glyphor$' | head -n 1 || true)
    [ -n "$window" ] || give_up "the window appears"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # The window takes keys once it is mapped and focused.
    for _ in $(seq 1 40); do
        [ "$(xdotool getwindowfocus 2>/dev/null)" = "$window" ] && break
        xdotool windowactivate "$window" 2>/dev/null || true
        sleep 0.25
    done
}

# Reads the symbol off the screen until it says what is expected (or the tries run out); the
# last reading is left in $read_back.
screen_reads() { # EXPECTED
    read_back=""
    for _ in $(seq 1 40); do
        import -window root "$work/screen.png"
        read_back=$(zbarimg --quiet --raw -Sbinary "$work/screen.png" 2>/dev/null || true)
        [ "$read_back" = "$1" ] && return 0
        sleep 0.25
    done
    return 1
}

stop_glyphor() {
    timeout 30 "$glyphor" --quit >/dev/null 2>&1 || true
    timeout 30 tail --pid="$glyphor_pid" -f /dev/null || true
}
