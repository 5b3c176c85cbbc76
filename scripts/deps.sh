#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need, when any is missing.
# Runs as root (or through sudo); a machine that has everything is left untouched.
#   scripts/deps.sh            what building, running and testing need
#   scripts/deps.sh --bench    that, and the peers of bench/zcsd_bench.sh (wrk, nginx-light)
set -euo pipefail

packages=(
    # build
    cmake ninja-build g++ clang clang-format pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    # libraries the program links, and a font for its Chinese texts
    qt6-base-dev libcurl4-openssl-dev libssl-dev libgcrypt20-dev libpng-dev libgif-dev zlib1g-dev
    libpugixml-dev
    # whether a compositor runs, asked of the X server; Qt's own dialogs in Chinese
    libxcb1-dev libxcb-xfixes0-dev qt6-translations-l10n
    fonts-wqy-microhei
    # test-side decoders, benchmark peers, tools the tests drive
    libzxing-dev zbar-tools libqrencode-dev libqrcodegencpp-dev openssl python3 python3-vobject
    # glyphor-qr timed as a whole process against the qrencode tool (bench/qr_tool_bench.sh)
    qrencode hyperfine
    xvfb xauth x11-utils x11-xserver-utils xdotool imagemagick apngasm libclang-rt-14-dev openbox
    # glyphor-qr's terminal text shown by a real terminal
    xterm fonts-dejavu-core
    # the window benchmark: typing through XTest, changed pixels through XDamage
    libxtst-dev libxdamage-dev
    # the window test: a compositing manager, so translucent windows reach the screenshot
    xcompmgr
    # long-text sharing end to end: a proxy, a browser for the page, an HTTP client
    tinyproxy chromium curl
    # exported pictures rasterised for the decoder; the Debian package built and checked
    librsvg2-bin dpkg-dev desktop-file-utils man-db
    # the package checked as Debian checks one (lintian, the software-centre metadata's
    # validator), and what the installed window writes traced
    lintian appstream strace
    # the clipboard read from another process; what screen readers see (a session bus, AT-SPI)
    xclip dbus-daemon dbus-bin at-spi2-core python3-pyatspi
    # a one-node Ceph cluster with its S3 gateway for the S3 store's tests (scripts/ceph_cluster.sh);
    # ceph-common brings the ceph command's Python modules
    ceph-mon ceph-osd radosgw ceph-common
    # the window's own storage service found among its processes; a new user for the installed
    # copy's test
    procps passwd
    # zcsd instances behind a balancer (the S3 store's fault test, docs/serving/haproxy.cfg)
    haproxy
)
if [ "${1:-}" = "--bench" ]; then
    # zcsd's benchmark: a load generator with latency percentiles, and the peer web server
    packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
nginx_was_running=0
if command -v systemctl >/dev/null && systemctl is-active --quiet nginx 2>/dev/null; then
    nginx_was_running=1
fi
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
# nginx is only the benchmark's peer, which the benchmark starts on loopback itself; its package
# would otherwise leave a web server running on port 80 from now on.
if [[ " ${missing[*]} " == *" nginx-light "* ]] && [ "$nginx_was_running" = 0 ] &&
    command -v systemctl >/dev/null && systemctl is-active --quiet nginx 2>/dev/null; then
    "${sudo_cmd[@]}" systemctl disable --now nginx
fi
