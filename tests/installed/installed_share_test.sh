#!/usr/bin/env bash
# The package of this build tree, installed with apt as a user would install it, shares a long
# text for a new user who opens it from the menu: no terminal, no setting, no extra step. Runs
# as root; the package is removed and the user deleted again at the end.
# Usage: installed_share_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1
source=$2
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing the package needs root"
    exit 77
fi
if dpkg-query -W -f='${Status}' glyphor 2>/dev/null | grep -q 'install ok installed'; then
    echo "skipped: a glyphor package is installed already; it is left alone"
    exit 77
fi

source "$source/tests/script_helpers.sh"
user=glyphor-share-$$
installed=0
made_user=0
finish_up() {
    if [ "$made_user" = 1 ]; then
        local uid
        uid=$(id -u "$user")
        for p in $(pgrep -u "$user" || true); do kill "$p" 2>/dev/null || true; done
        userdel -r "$user" >/dev/null 2>&1 || true
        # The folder the window kept its single-instance lock in, without XDG_RUNTIME_DIR.
        rm -rf "/tmp/glyphor-$uid"
    fi
    if [ "$installed" = 1 ]; then
        apt-get remove -y -qq -o DPkg::Lock::Timeout=300 glyphor >"$work/remove.log" 2>&1 ||
            sed 's/^/    /' "$work/remove.log"
    fi
    cleanup
}
trap finish_up EXIT

# --- The package, installed -----------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
    echo "FAILED: cpack could not build the package:"
    cat "$work/cpack.log"
    exit 1
fi
deb=$(ls "$work"/pkg/glyphor_*.deb)
# apt reads the file as its own unprivileged user.
chmod 755 "$work" "$work/pkg"
chmod 644 "$deb"
if apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$deb" >"$work/install.log" 2>&1; then
    installed=1
fi
check "apt-get installs the package" test "$installed" = 1
[ "$installed" = 1 ] || { sed 's/^/    /' "$work/install.log"; finish; exit 1; }
check "it puts zcsd where the installed program looks for it" test -x /usr/bin/zcsd

# --- A new user opens it from the menu ------------------------------------------------------
useradd -m -s /bin/bash "$user"
made_user=1
session=$work/session
mkdir -p "$session"
cp "$source/tests/script_helpers.sh" "$source/tests/installed/installed_session.sh" "$session/"
chmod -R a+rX "$session"
home=$(getent passwd "$user" | cut -d: -f6)
status=0
runuser -u "$user" -- env -i HOME="$home" USER="$user" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    xvfb-run -a -s "-screen 0 1024x768x24" bash "$session/installed_session.sh" || status=$?
check "the new user shares a long text with the installed copy" test "$status" -eq 0
finish
