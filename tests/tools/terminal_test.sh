#!/usr/bin/env bash
# glyphor-qr's terminal text shown by a real terminal (xterm, under xvfb-run) and read off the
# screen by zbarimg, as a phone reads it: half blocks on a light and, inverted, on a dark
# terminal, and the colour blocks on a dark one.
#   terminal_test.sh GLYPHOR_QR
set -euo pipefail
source "$(dirname "$0")/../script_helpers.sh"
qr=$1

# Shows the tool's output in an xterm of the given colours and takes a screenshot.
show() { # name, xterm colours, then glyphor-qr's options
    local name=$1 colours=$2
    shift 2
    printf '%s' "$text" > "$work/text"
    # The command runs inside the terminal: it prints, then waits to be photographed.
    cat > "$work/$name.sh" <<EOS
#!/usr/bin/env bash
'$qr' $* "\$(cat '$work/text')"
echo drawn > '$work/$name.drawn'
sleep 60
EOS
    chmod +x "$work/$name.sh"
    # shellcheck disable=SC2086 # the colours are two options each
    xterm $colours -fa 'DejaVu Sans Mono' -fs 8 -geometry 160x100+0+0 -e "$work/$name.sh" &
    local terminal=$!
    pids+=("$terminal")
    for _ in $(seq 100); do
        [ -e "$work/$name.drawn" ] && break
        sleep 0.1
    done
    sleep 0.5 # the terminal draws what it was given
    import -window root "$work/$name.png"
    kill "$terminal" 2>/dev/null || true
}

# Read as a phone's camera sees the screen: a little out of focus (a one-pixel blur), which also
# closes the one-pixel gaps that some terminal fonts (DejaVu Sans Mono in xterm among them)
# leave between lines of block characters.
reads() { # screenshot
    convert "$1" -blur 0x1 "$1.seen.png" &&
        [ "$(zbarimg --quiet --raw "$1.seen.png" 2>/dev/null)" = "$text" ]
}

text='二维码测试ABCDE https://example.com/二维码?id=42'
show light "-bg white -fg black" -t utf8
check "half blocks read off a light terminal" reads "$work/light.png"
show dark "-bg black -fg white" -t utf8 --invert
check "inverted half blocks read off a dark terminal" reads "$work/dark.png"
show ansi "-bg black -fg white" -t ansi -l M
check "colour blocks read off a dark terminal" reads "$work/ansi.png"
finish
