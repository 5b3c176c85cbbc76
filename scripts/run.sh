#!/usr/bin/env bash
# Installs what is missing, builds, starts the local storage service zcsd and opens the Glyphor
# window; zcsd stops when the window closes.
#   scripts/run.sh [--lan] [--show | --quit | --install]
# --lan serves zcsd on this machine's local-network address instead of loopback, so that a phone
# on the same network can open a shared page. Other arguments go to glyphor.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=""
args=()
for arg in "$@"; do
    case "$arg" in
        --lan) mode=lan ;;
        *) args+=("$arg") ;;
    esac
done

scripts/deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target glyphor glyphor-qr bugreport zcsd
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No desktop to show the window on (DISPLAY is not set)." >&2
    echo "Try: xvfb-run -a scripts/run.sh   or encode from the command line:" >&2
    echo "     $build/tools/glyphor-qr -o /tmp/QRCode.bmp \"text\"" >&2
    exit 1
fi

# Only a run that opens a window publishes pages.
opens=1
case " ${args[*]-} " in
    *" --quit "*) opens=0 ;;
    *" --install "*) case " ${args[*]} " in *" --show "*) ;; *) opens=0 ;; esac ;;
esac
if [ "$opens" = 0 ]; then
    exec "$build/app/glyphor" "${args[@]}"
fi

storage="$build/app/GlyphorRes/storage.ini"
[ -f "$storage" ] || storage=res/GlyphorRes/storage.ini
. scripts/zcsd_local.sh
trap zcsd_local_stop EXIT
trap 'exit 130' INT TERM
if ! zcsd_local_start "$build/zcsd/zcsd" "$storage" "$mode"; then
    echo "Without the storage service, publishing long text fails; the rest works." >&2
fi
status=0
"$build/app/glyphor" ${args[@]+"${args[@]}"} || status=$?
exit "$status"
