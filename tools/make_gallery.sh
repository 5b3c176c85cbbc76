#!/usr/bin/env bash
# Pictures of the window in every mode and state for the README's gallery, taken by the tests
# that check every text's contrast in each of them (Look.EveryModeAndStateReadsClearly, against
# a real zcsd, and Gallery.* for saving, copying and the phone icon). Builds what it needs in
# build/release first.
# Usage: tools/make_gallery.sh [OUTPUT_FOLDER]   (default docs/gallery)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$here/docs/gallery}")
build=$here/build/release
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target glyphor_ui_share_tests glyphor_ui_tests zcsd
mkdir -p "$out"
GLYPHOR_GALLERY_DIR=$out QT_QPA_PLATFORM=offscreen \
    "$build/ui/tests/glyphor_ui_share_tests" --gtest_filter='Look.*'
GLYPHOR_GALLERY_DIR=$out QT_QPA_PLATFORM=offscreen \
    "$build/ui/tests/glyphor_ui_tests" --gtest_filter='Gallery.*'
echo "Pictures written to $out"
