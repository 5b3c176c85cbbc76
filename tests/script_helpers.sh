# Shared by the shell tests that run the program; sourced by a bash script under
# `set -euo pipefail`. It makes the work folder $work (removed at exit, with the processes whose
# ids are in $pids stopped first; KEEP_WORK=DIR keeps its screenshots), and offers the check
# counter, a private home, a copy of the program, a window manager and keys for typing
# characters outside the keyboard map.

work=$(mktemp -d)
pids=()
passed=0
failed=0

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ -n "${KEEP_WORK:-}" ]; then
        cp "$work"/*.png "$KEEP_WORK"/ 2>/dev/null || true
    fi
    # An unpacked package holds read-only folders.
    chmod -R u+w "$work" 2>/dev/null || true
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

# The last line of a script: the counts, and its status.
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

# Everything the program writes goes to a home of its own under $work.
use_private_home() {
    export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data
    export XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config GLYPHOR_REGISTRY_ROOT=$work/registry
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
}

# A copy of the built program with its resource folder, as $work/app/glyphor, so the build tree
# stays as it was.
copy_program() { # path of the built program
    mkdir -p "$work/app"
    cp "$1" "$work/app/glyphor"
    cp -r "$(dirname "$1")/GlyphorRes" "$work/app/GlyphorRes"
}

# A window manager (openbox, its process id in $wm), so that focus, minimising and restoring mean
# what they mean on a desktop. On a busy machine the server may not take connections yet when
# the manager starts, and the manager then gives up. It announces itself before it adopts
# windows, and a window mapped in between can stay unmapped; only a probe window that it maps
# shows it is ready (a probe mapped before the announcement would show on its own). So start it,
# wait for the announcement, and probe, until it is ready. False when it never was.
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

# xdotool types a character outside the keyboard map by remapping a spare key for it and
# mapping it back at once; a busy program that reads the map late sees the key under another
# character. So each such character of TEXT gets a spare key of its own, once, while the window
# manager keeps the server from resetting the map. Needs a UTF-8 locale (LC_ALL=C.UTF-8).
map_spare_keys() { # text
    local text=$1 c code i
    local -a spare
    local -A mapped=()
    mapfile -t spare < <(xmodmap -pke | awk 'NF == 3 { print $2 }')
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        code=$(printf '%d' "'$c")
        if ((code < 128)) || [ -n "${mapped[$c]:-}" ]; then
            continue
        fi
        if [ "${#mapped[@]}" -ge "${#spare[@]}" ]; then
            echo "FAILED: the keyboard map has only ${#spare[@]} spare keys"
            return 1
        fi
        xmodmap -e "keycode ${spare[${#mapped[@]}]} = $(printf 'U%04X' "$code")"
        mapped[$c]=1
    done
}

# The id of the Glyphor window of process PID once it shows (empty after TIMEOUT seconds), with
# its place in X, Y, WIDTH and HEIGHT: the main window (780 wide), never the larger translucent
# companion behind it, which bears the same title.
glyphor_window() { # PID [TIMEOUT]
    local candidate tries=$((${2:-60} * 4))
    window=""
    for _ in $(seq 1 "$tries"); do
        for candidate in $(xdotool search --onlyvisible --pid "$1" --name 'Glyphor$' \
            2>/dev/null || true); do
            eval "$(xdotool getwindowgeometry --shell "$candidate")"
            if [ "$WIDTH" = 780 ]; then
                window=$candidate
                return 0
            fi
        done
        sleep 0.25
    done
    return 1
}
