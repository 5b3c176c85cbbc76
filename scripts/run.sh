#!/usr/bin/env bash
# Installs what is missing, builds, and opens the Glyphor window. Sharing a long text needs no
# further step: the window starts a storage service of its own (zcsd, with keys made for this
# user) with the first page it shares, and ends it when it closes.
#   scripts/run.sh [--lan] [--show | --quit | --install]
# --lan serves shared pages on this machine's local-network address instead of loopback, so that
# a phone on the same network can open them. Every argument goes to glyphor. GLYPHOR_BUILD_DIR
# names another build folder (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=${GLYPHOR_BUILD_DIR:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target glyphor glyphor-qr bugreport zcsd
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No desktop to show the window on (DISPLAY is not set)." >&2
    echo "Try: xvfb-run -a scripts/run.sh   or encode from the command line:" >&2
    echo "     $build/tools/glyphor-qr -o /tmp/QRCode.bmp \"text\"" >&2
    exit 1
fi
exec "$build/app/glyphor" "$@"
