# Shared by the window tests that drive the real program on an X server (under xvfb-run): a
# private home, a window manager, keys for any character, checks and screenshots.
# Source it; it sets work, pids and the counters, and cleans up on exit.

# shellcheck source=../script_helpers.sh
. "$(dirname "${BASH_SOURCE[0]}")/../script_helpers.sh"
read_back=""

give_up() {
    echo "FAILED: $1"
    [ -f "$work/glyphor.log" ] && sed 's/^/    /' "$work/glyphor.log"
    echo "$passed passed, $((failed + 1)) failed"
    exit 1
}

# Everything the program writes goes under $work; the program runs from a copy with its
# resource folder, so the build tree stays as it was.
private_home() { # PATH_TO_GLYPHOR
    use_private_home
    copy_program "$1"
    glyphor=$work/app/glyphor
}

# Every character of the texts outside the keyboard map gets a spare key of its own.
map_keys() { # TEXT...
    export LC_ALL=C.UTF-8
    map_spare_keys "$(printf '%s' "$@")"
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
