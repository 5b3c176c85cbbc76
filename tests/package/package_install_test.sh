#!/usr/bin/env bash
# The Debian package installed for real with apt-get, its manual pages shown by man, the
# installed window run by a user and by root, then the package removed (and, installed again,
# purged): nothing of ours may stay under /usr, /etc or /var. Per-user files in home folders are
# the users' own. What the window writes is traced (strace), so a file it leaves anywhere under
# those folders is found whatever its name.
# It changes the machine, so it needs root (sudo without a password serves), takes the lock
# other tests that install the package take too, and leaves alone a machine where glyphor is
# installed already (exit status 77: skipped).
# Usage: package_install_test.sh BUILD_DIR
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    if sudo -n true 2>/dev/null; then
        exec sudo -n --preserve-env=PATH "$BASH" "$0" "$@"
    fi
    echo "SKIPPED: installing the package needs root (or sudo without a password)"
    exit 77
fi

source "$(dirname "${BASH_SOURCE[0]}")/../script_helpers.sh"
build=$1

# One test at a time may install the package on this machine, from any build tree.
mkdir -p /run/lock
exec 9>/run/lock/glyphor-package-install.lock
if ! flock -w 900 9; then
    echo "FAILED: another test held the package lock for 15 minutes"
    exit 1
fi
if dpkg-query -W -f='${db:Status-Status}' glyphor 2>/dev/null | grep -qv '^not-installed$' ||
    [ -e /usr/lib/glyphor ]; then
    echo "SKIPPED: glyphor is installed on this machine already; this test leaves it alone"
    exit 77
fi

apt_get() { # waits for a dpkg lock another apt holds rather than failing at once
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -q "$@"
}
installed=no
user_home=$(mktemp -d /tmp/glyphor-user.XXXXXX)
root_home=$(mktemp -d /tmp/glyphor-root.XXXXXX)
remove_on_exit() {
    if [ "$installed" = yes ]; then
        apt_get purge glyphor >/dev/null 2>&1 || true
    fi
    rm -rf "$user_home" "$root_home"
    cleanup
}
trap remove_on_exit EXIT

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
    echo "FAILED: cpack could not build the package:"
    cat "$work/cpack.log"
    exit 1
fi
deb=$(echo "$work"/pkg/glyphor_*.deb)

# Paths whose names say they are ours.
ours_by_name() {
    find /usr /etc /var -xdev -path /var/log -prune -o \
        \( -iname '*glyphor*' -o -iname '*zenku*' -o -name 'zcsd*' \) -print | sort
}
ours_by_name >"$work/ours_before.txt"
touch "$work/written.txt"

# The window's writes are traced where the kernel lets strace trace (a container may not).
tracer=()
if strace -f -o /dev/null true 2>/dev/null; then
    calls=open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat
    calls+=,symlink,symlinkat,bind,mknod,mknodat
    tracer=(strace -f -qq -y -z -o "$work/trace.log" -e "trace=$calls")
else
    echo "    strace cannot trace here: only files named after us are looked for"
fi
# The paths under /usr, /etc and /var that a traced run created or wrote, appended to
# written.txt: every path in a call that makes or changes a file (opens for reading are not).
note_written() {
    [ -f "$work/trace.log" ] || return 0
    local makes=' (mkdir|mkdirat|rename|renameat2?|link|linkat|symlink|symlinkat|bind|mknodat?)\('
    grep -E "$makes|O_WRONLY|O_RDWR|O_CREAT" "$work/trace.log" |
        grep -oE '"/[^"]*"|<[^<>]*>' | tr -d '"<>' |
        { grep -E '^/(usr|etc|var)(/|$)' || true; } >>"$work/written.txt"
    rm -f "$work/trace.log"
}

# Without recommends: the test adds nothing else to the machine.
install_package() { # round; false when apt-get failed
    apt_get install --no-install-recommends "$deb" >"$work/install.log" 2>&1 &&
        install_status=0 || install_status=$?
    [ "$install_status" -eq 0 ] && installed=yes
    check "apt-get installs the package ($1)" test "$install_status" -eq 0
    [ "$install_status" -eq 0 ] || sed 's/^/    /' "$work/install.log"
    dpkg-query -L glyphor 2>/dev/null | sort >"$work/files.txt"
    [ "$install_status" -eq 0 ]
}

# The installed window in a session of its own: a private home and runtime folder owned by the
# user it runs as, offscreen. It must show its first symbol (a preview written after it started)
# and end when asked.
run_window() { # user (root or nobody), home folder
    local user=$1 home=$2 as=() pid
    mkdir -p "$home/run"
    chmod 700 "$home" "$home/run"
    if [ "$user" != root ]; then
        chown -R "$user:" "$home"
        as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
    fi
    local session=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/run"
        XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config"
        QT_QPA_PLATFORM=offscreen LANG=C.UTF-8)
    local previews=("$home/cache/Zenku/Glyphor/QRCode.bmp")
    [ "$user" = root ] && previews+=(/usr/lib/glyphor/GlyphorRes/QRCode.bmp)
    touch "$work/started"
    sleep 1 # a preview written from here on is newer than the mark, on any file system
    ${tracer[@]+"${tracer[@]}"} "${as[@]}" "${session[@]}" /usr/bin/glyphor \
        >"$work/$user.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    local written=no
    for _ in $(seq 1 300); do
        for preview in "${previews[@]}"; do
            [ "$preview" -nt "$work/started" ] && written=yes
        done
        [ "$written" = yes ] && break
        sleep 0.2
    done
    check "the installed window starts as $user and writes its preview" test "$written" = yes
    "${as[@]}" "${session[@]}" /usr/bin/glyphor --quit >>"$work/$user.log" 2>&1 || true
    local ended=no
    for _ in $(seq 1 150); do
        if ! kill -0 "$pid" 2>/dev/null; then
            ended=yes
            break
        fi
        sleep 0.2
    done
    check "the installed window run as $user ends when asked" test "$ended" = yes
    [ "$ended" = yes ] || kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if [ "$written" = no ] || [ "$ended" = no ]; then
        sed 's/^/    /' "$work/$user.log"
    fi
    note_written
}

run_both() {
    run_window nobody "$user_home"
    check "a user's preview goes to the user's cache" \
        test -s "$user_home/cache/Zenku/Glyphor/QRCode.bmp"
    run_window root "$root_home"
    local outside
    outside=$(sort -u "$work/written.txt")
    [ -z "$outside" ] || printf '    the window wrote under /usr, /etc or /var: %s\n' $outside
}

left_of_ours() { # paths the package installed or the window wrote that are still there and
    # belong to no other package, and paths named after us that were not there before
    local path
    while IFS= read -r path; do
        [ -e "$path" ] || [ -L "$path" ] || continue
        [ "$path" = /. ] && continue
        dpkg-query -S "$path" >/dev/null 2>&1 || echo "$path"
    done < <(cat "$work/files.txt" "$work/written.txt")
    comm -13 "$work/ours_before.txt" <(ours_by_name)
}
uninstall() { # apt-get command: remove or purge
    apt_get "$1" glyphor >"$work/$1.log" 2>&1 && status=0 || status=$?
    check "apt-get $1 takes the package away" test "$status" -eq 0
    [ "$status" -eq 0 ] || sed 's/^/    /' "$work/$1.log"
    installed=no
    check "dpkg keeps nothing of the package after apt-get $1" \
        bash -c '! dpkg-query -W -f="\${db:Status-Status}" glyphor 2>/dev/null |
                 grep -qv "^not-installed$"'
    local left
    left=$(left_of_ours | sort -u)
    check "nothing of ours is left under /usr, /etc or /var after apt-get $1" test -z "$left"
    [ -z "$left" ] || printf '    left: %s\n' $left
}

# --- Installed: the manual pages, the window as a user and as root; then removed ------------
if install_package "first round"; then
    for page in glyphor glyphor-qr zcsd; do
        check "man finds the manual page of $page" \
            test "$(man -w "$page" 2>/dev/null)" = "/usr/share/man/man1/$page.1.gz"
        shown=$(MANWIDTH=100 LC_ALL=C.UTF-8 man -P cat "$page" 2>/dev/null || true)
        check "man $page shows it" grep -qE "^ +$page - " <<<"$shown"
    done
    if [ ! -f /usr/share/man/man1/glyphor.1.gz ] &&
        grep -qs '^path-exclude' /etc/dpkg/dpkg.cfg.d/*; then
        echo "    dpkg is set to leave files out (path-exclude in /etc/dpkg/dpkg.cfg.d)"
    fi
    run_both
    uninstall remove
fi

# --- Installed again, run again, and purged straight away -----------------------------------
# The package has no configuration files, so once removed it is gone from dpkg's records and
# apt-get purge has nothing to act on: purge is checked on an installed package.
if install_package "second round"; then
    run_both
    uninstall purge
fi

# The homes keep what the window wrote there: that is the users' own, not the package's.
check "the user's own files stay in the user's home" \
    test -s "$user_home/cache/Zenku/Glyphor/QRCode.bmp"

finish
