#!/usr/bin/env bash
# Installs what is missing, builds, and opens the Glyphor window. Arguments go to glyphor
# (--show, --quit, --install).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target glyphor glyphor-qr bugreport
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No desktop to show the window on (DISPLAY is not set)." >&2
    echo "Try: xvfb-run -a scripts/run.sh   or encode from the command line:" >&2
    echo "     $build/tools/glyphor-qr -o /tmp/QRCode.bmp \"text\"" >&2
    exit 1
fi
exec "$build/app/glyphor" "$@"
