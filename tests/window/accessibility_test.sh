#!/usr/bin/env bash
# The program as a screen reader sees it (run under xvfb-run): a session bus of its own, the
# AT-SPI bus and registry from at-spi2-core, accessibility switched on the way a desktop does it,
# and atspi_check.py asking through pyatspi.
# Usage: accessibility_test.sh PATH_TO_GLYPHOR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${GLYPHOR_SESSION_BUS:-}" ]; then
    # Once more inside a private session bus, which ends with the test.
    exec env GLYPHOR_SESSION_BUS=1 dbus-run-session -- bash "$0" "$@"
fi

# shellcheck source=x_session.sh
. "$here/x_session.sh"
private_home "$1"

/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 40); do
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
    sleep 0.25
done
# What a desktop does when the user turns on a screen reader.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled \
    variant:boolean:true >/dev/null || give_up "accessibility could not be switched on"

start_window_manager || give_up "no window manager"
start_glyphor

status=0
timeout 120 /usr/bin/python3 "$here/atspi_check.py" 'Hello 屏幕阅读器' || status=$?
check "everything a screen reader needs is there (atspi_check.py)" test "$status" -eq 0

stop_glyphor
finish
