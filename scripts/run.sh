#!/usr/bin/env bash
# Installs what is missing, builds, and shows Glyphor at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target glyphor-qr
text="${1:-Glyphor 你好, QR!}"
out="$PWD/$build/QRCode.bmp"
"$build/tools/glyphor-qr" -o "$out" "$text"
"$build/tools/glyphor-qr" --info "$text"
echo "Wrote the symbol for \"$text\" to $out"
