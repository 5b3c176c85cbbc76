#!/usr/bin/env bash
# Runs window_bench on a fresh Xvfb display: the program (a copy beside its resource folder, in a
# private home, so the build tree and the user's files stay as they were) against bare_window.
#   bench/run_window_bench.sh [BUILD_DIR] [window_bench options]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true
for f in app/glyphor bench/window_bench bench/bare_window; do
    if [ ! -x "$build/$f" ]; then
        echo "$build/$f is missing: build with -DGLYPHOR_BUILD_BENCH=ON" >&2
        exit 2
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/app" "$work/home" "$work/run"
chmod 700 "$work/run"
cp "$build/app/glyphor" "$work/app/glyphor"
cp -r "$build/app/GlyphorRes" "$work/app/GlyphorRes"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/home/data
export XDG_CACHE_HOME=$work/home/cache XDG_CONFIG_HOME=$work/home/config
export GLYPHOR_REGISTRY_ROOT=$work/registry QT_QPA_PLATFORM=xcb

xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$build/bench/window_bench" "$@" "$work/app/glyphor" "$PWD/$build/bench/bare_window"
