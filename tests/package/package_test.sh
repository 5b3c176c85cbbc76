#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from this build tree, its dependencies
# resolved by apt, checked as a Debian packager checks one (lintian, the copyright file and
# changelog, manual pages, AppStream metadata, hardened and stripped binaries), unpacked into a
# folder, and the programs run from there. Installing it for real is package_install_test.sh.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR [PROGRAM...]
#   PROGRAM: further programs the package must carry (in /usr/bin or /usr/lib/glyphor) and that
#   must answer --help from the unpacked folder
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../script_helpers.sh"

build=$1
source=$2
shift 2
extra=()
for p in "$@"; do
    [ -n "$p" ] && extra+=("$p")
done

lacks() { # text, pattern: the text does not match the pattern
    ! grep -qE -- "$2" <<<"$1"
}
waits_for() { # seconds, then a command to retry every 0.2 s until it succeeds
    local tries=$(($1 * 5))
    shift
    for _ in $(seq 1 "$tries"); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}

# --- Build it ------------------------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
    echo "FAILED: cpack could not build the package:"
    cat "$work/cpack.log"
    exit 1
fi
debs=("$work"/pkg/glyphor_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAILED: cpack made no glyphor_*.deb:"
    ls -l "$work/pkg"
    exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The package names alone, one a line, alternatives included.
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/^ *//; s/ *$//')

check "the file is named glyphor_<version>_<architecture>.deb" \
    test "$(basename "$deb")" = "glyphor_$(dpkg-deb -f "$deb" Version)_$(dpkg --print-architecture).deb"
check "it depends on the libraries' runtime packages, none for development" \
    lacks "$depends" '(-dev|-dbg)\b'
check "it depends on Qt's display plug-ins, libcurl (opened at run time) and a Chinese font" \
    grep -qE 'qt6-qpa-plugins.*libcurl4.*fonts-wqy-microhei' <<<"$depends"
check "it recommends Qt's translations (Qt's own dialogs in Chinese)" \
    grep -qw 'qt6-translations-l10n' <<<"$(dpkg-deb -f "$deb" Recommends)"

# --- apt resolves it -----------------------------------------------------------------------
apt-get install --simulate "$deb" >"$work/apt.log" 2>&1 && apt_status=0 || apt_status=$?
check "apt-get install --simulate resolves its dependencies" \
    grep -q '^Inst glyphor ' "$work/apt.log"
[ "$apt_status" -eq 0 ] || sed 's/^/    /' "$work/apt.log"

# --- What it holds -------------------------------------------------------------------------
contents=$(dpkg-deb -c "$deb" | awk '{print $6 ($7 == "->" ? " -> " $8 : "")}')
outside_usr=$(grep -vE '^\./$|^\./usr(/|$)' <<<"$contents" || true)
check "everything it holds is under /usr" test -z "$outside_usr"
for path in ./usr/bin/glyphor-qr "./usr/bin/glyphor -> ../lib/glyphor/glyphor" \
    ./usr/lib/glyphor/GlyphorRes/MainDlg.xml ./usr/share/applications/glyphor.desktop \
    ./usr/share/icons/hicolor/scalable/apps/glyphor.svg ./usr/share/man/man1/glyphor-qr.1.gz \
    ./usr/share/man/man1/glyphor.1.gz ./usr/share/doc/glyphor/copyright \
    ./usr/share/doc/glyphor/changelog.gz ./usr/share/metainfo/org.example.glyphor.metainfo.xml; do
    check "it holds $path" grep -qxF -- "$path" <<<"$contents"
done
for program in glyphor bugreport; do
    check "it holds /usr/lib/glyphor/$program" grep -qxF "./usr/lib/glyphor/$program" <<<"$contents"
done
for program in ${extra[@]+"${extra[@]}"}; do
    check "it holds $program" grep -qE "^\./usr/(bin|lib/glyphor)/$program\$" <<<"$contents"
done

root=$work/root
dpkg-deb -x "$deb" "$root"

for size in 16 22 24 32 48 64 128 256; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/glyphor.png
    check "the ${size}x${size} icon is that size" \
        test "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}"
done
check "the desktop entry is valid" desktop-file-validate "$root/usr/share/applications/glyphor.desktop"
check "the desktop entry has Chinese and English names" \
    bash -c "grep -qE '^Name\[zh_CN\]=.*二维码' '$root/usr/share/applications/glyphor.desktop' &&
             grep -qx 'Name=Glyphor QR Code' '$root/usr/share/applications/glyphor.desktop'"

# Every library a program links comes from a package it depends on.
unlisted=()
while IFS= read -r elf; do
    linked=$(ldd "$elf" 2>/dev/null || true)
    while IFS= read -r lib; do
        # "name => /path (address)", or "/path (address)" for the dynamic loader.
        path=$(awk -v l="$lib" '
            $1 == l && $3 ~ /^\// {print $3}
            $1 ~ /^\// && $2 ~ /^\(/ {n = split($1, p, "/"); if (p[n] == l) print $1}' \
            <<<"$linked" | head -n1 || true)
        owner=""
        # Debian's merged /usr: dpkg may know the library under /lib or under /usr/lib.
        candidates=()
        [ -n "$path" ] && candidates=("$path" "$(realpath "$path")" "/usr${path#/usr}" "${path#/usr}")
        for candidate in "${candidates[@]}"; do
            owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && [ -n "$owner" ] && break
        done
        if [ -z "$owner" ] || ! grep -qxF -- "$owner" <<<"$depends_names"; then
            unlisted+=("$(basename "$elf"): $lib (${owner:-no package})")
        fi
    done < <(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done < <(find "$root" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print)
check "every linked library comes from a package it depends on" test ${#unlisted[@]} -eq 0
[ ${#unlisted[@]} -eq 0 ] || printf '    %s\n' "${unlisted[@]}"
# The window maps no TLS or OpenSSL stack at start: libcurl is opened with the first upload.
window_needs=$(readelf -d "$root/usr/lib/glyphor/glyphor" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
check "the window links neither libcurl nor libcrypto" lacks "$window_needs" 'libcurl|libcrypto|libssl'

# --- Hardened and stripped ----------------------------------------------------------------
# What lintian's hardening tags and hardening-check look at, read off each ELF file directly:
# position-independent, full RELRO (a GNU_RELRO segment and immediate binding), the stack
# protector; and nothing left of symbols, debug sections or the compiler's notes.
while IFS= read -r elf; do
    name=${elf#"$root"}
    headers=$(readelf -W --file-header --program-headers --dynamic --sections "$elf")
    check "$name is position-independent" grep -qE 'Type: +DYN' <<<"$headers"
    check "$name has full RELRO" \
        bash -c 'grep -q GNU_RELRO <<<"$1" && grep -qE "\(FLAGS(_1)?\).*\b(BIND_)?NOW\b" <<<"$1"' \
        _ "$headers"
    check "$name is built with the stack protector" \
        grep -q '__stack_chk_fail' <<<"$(readelf -W --dyn-syms "$elf")"
    check "$name carries no symbol table, debug sections or compiler notes" \
        lacks "$headers" '\] \.(symtab|debug_[a-z_]+|comment|note) '
done < <(find "$root" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print)
# Fortified calls: the window uses plenty of the functions glibc fortifies.
check "the window calls fortified libc functions" \
    grep -qE '__[a-z]+_chk\b' <<<"$(readelf -W --dyn-syms "$root/usr/lib/glyphor/glyphor")"

# --- Copyright file and changelog ---------------------------------------------------------
copyright=$root/usr/share/doc/glyphor/copyright
check "the copyright file is machine-readable" \
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$copyright"
# Every picture, icon and font the package ships is named by a stanza of its own (not only the
# catch-all), so an asset added later without its origin fails here. A shipped file is traced
# back to the file of the source tree with the same name and bytes.
patterns=$(awk '/^Files:/ {files = 1; sub(/^Files: */, ""); if ($0 != "") print; next}
                files && /^ / {sub(/^ +/, ""); print; next} {files = 0}' "$copyright" |
    tr ' ' '\n' | grep -vx '\*' | grep -v '^$')
uncovered=()
while IFS= read -r asset; do
    from=""
    while IFS= read -r candidate; do
        if cmp -s "$candidate" "$root/$asset"; then
            from=${candidate#"$source"/}
            break
        fi
    done < <(find "$source/res" "$source/docs" -type f -name "$(basename "$asset")")
    covered=no
    while IFS= read -r pattern; do
        # shellcheck disable=SC2254 # the stanza's pattern is a glob on purpose
        [ -n "$from" ] && case $from in $pattern) covered=yes ;; esac
    done <<<"$patterns"
    [ "$covered" = yes ] || uncovered+=("$asset (${from:-not found in the source tree})")
done < <(cd "$root" && find usr -type f \( -name '*.png' -o -name '*.gif' -o -name '*.svg' \
    -o -name '*.ttf' -o -name '*.otf' -o -name '*.ttc' \) | sort)
check "the copyright file names the origin of every picture, icon and font shipped" \
    test ${#uncovered[@]} -eq 0
[ ${#uncovered[@]} -eq 0 ] || printf '    not covered: %s\n' "${uncovered[@]}"
zcat "$root/usr/share/doc/glyphor/changelog.gz" >"$work/changelog"
check "the changelog's newest entry is this version" \
    test "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$(dpkg-deb -f "$deb" Version)"

# --- Software-centre metadata -------------------------------------------------------------
metainfo=$root/usr/share/metainfo/org.example.glyphor.metainfo.xml
appstreamcli validate-tree --pedantic --strict --no-net "$root" >"$work/appstream.log" 2>&1 &&
    appstream_status=0 || appstream_status=$?
check "appstreamcli validates the metadata and the menu entry with it, pedantic hints too" \
    bash -c "[ $appstream_status -eq 0 ] && ! grep -qE '^[EWIP]:' '$work/appstream.log'"
[ "$appstream_status" -eq 0 ] || sed 's/^/    /' "$work/appstream.log"
check "the metadata's id is its file name, and it launches the menu entry" \
    bash -c "grep -qx '  <id>org.example.glyphor</id>' '$metainfo' &&
             grep -qx '  <launchable type=\"desktop-id\">glyphor.desktop</launchable>' '$metainfo'"
check "the metadata has a content rating" grep -q '<content_rating type="oars-1.1"' "$metainfo"
# Screenshots are the README's gallery pictures, under the project address the copyright file
# gives as its source.
upstream=$(sed -n 's/^Source: *//p' "$copyright")
screenshots=$(sed -n 's:.*<image>\(.*\)</image>.*:\1:p' "$metainfo")
check "the metadata shows screenshots" test -n "$screenshots"
for url in $screenshots; do
    picture=${url#"$upstream"/plain/}
    check "screenshot $picture lies under the copyright file's source and is in the README" \
        bash -c '[ "$1" != "$2" ] && [ -f "$3/$2" ] && grep -qF "($2)" "$3/README.md"' \
        _ "$url" "$picture" "$source"
done

# --- lintian -------------------------------------------------------------------------------
# No error and no warning; every tag left (informational, pedantic or experimental) is one the
# README's package section explains.
lintian --pedantic --display-info --display-experimental --no-tag-display-limit "$deb" \
    >"$work/lintian.log" 2>"$work/lintian.err" && lintian_status=0 || lintian_status=$?
sed 's/^/    lintian: /' "$work/lintian.log"
check "lintian ran (status 2 is a failure of its own)" test "$lintian_status" -ne 2
[ "$lintian_status" -ne 2 ] || sed 's/^/    /' "$work/lintian.err"
check "lintian reports no error and no warning" lacks "$(cat "$work/lintian.log")" '^[EW]: '
package_section=$(awk '/^## Debian package/ {inside = 1; next} /^## / {inside = 0} inside' \
    "$source/README.md")
for tag in $(awk '/^[IPX]: / {print $3}' "$work/lintian.log" | sort -u); do
    check "the README's package section explains lintian's $tag" \
        grep -qF -- "$tag" <<<"$package_section"
done

# --- glyphor-qr runs from the unpacked folder ----------------------------------------------
qr=$root/usr/bin/glyphor-qr
help=$("$qr" --help) && help_status=0 || help_status=$?
check "glyphor-qr --help runs" test "$help_status" -eq 0
"$qr" -t png -o "$work/qr.png" 'from the package' || true
check "glyphor-qr writes a PNG that zbarimg reads" \
    test "$(zbarimg --quiet --raw "$work/qr.png" 2>/dev/null)" = 'from the package'

for program in ${extra[@]+"${extra[@]}"}; do
    found=$(find "$root/usr/bin" "$root/usr/lib/glyphor" -maxdepth 1 -name "$program" | head -n1)
    check "$program --help runs from the unpacked folder" \
        sh -c '[ -n "$1" ] && "$1" --help >/dev/null' _ "$found"
done

# --- Manual pages --------------------------------------------------------------------------
# Every command in /usr/bin has a manual page that reads cleanly and explains every option its
# --help lists; so does the README. The window's --help is asked without a display, where it
# must answer without opening a window (a program without --help there lists nothing).
use_private_home
help_of() { # command in /usr/bin
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$root/usr/bin/$1" --help \
        2>/dev/null || true
}
for command in $(ls "$root/usr/bin"); do
    page=$root/usr/share/man/man1/$command.1.gz
    check "$command has a manual page" test -f "$page"
    [ -f "$page" ] || continue
    manual=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -E UTF-8 -l "$page" 2>"$work/man.err")
    check "the manual page of $command renders without warnings" test ! -s "$work/man.err"
    [ -s "$work/man.err" ] && sed 's/^/    /' "$work/man.err"
    check "the manual page of $command is named after it" \
        grep -qE "^ +$command - " <<<"$manual"
    options=$(help_of "$command" | sed -n 's/^  \(-[-a-z0-9]*\).*/\1/p' | sort -u)
    for option in $options; do
        check "the manual page of $command explains $option" grep -qF -- "$option" <<<"$manual"
        check "the README explains $command's $option" \
            grep -qE -- "\`($command )?$option" "$source/README.md"
    done
done

# --- The window runs from the unpacked folder and finds its resources there ---------------
use_private_home
export QT_QPA_PLATFORM=offscreen
glyphor=$root/usr/bin/glyphor
resources=$root/usr/lib/glyphor/GlyphorRes
# An installed copy cannot write its own folder (unless run by root): the preview then goes
# to the cache, so look in both places.
previews=("$resources/QRCode.bmp" "$XDG_CACHE_HOME/Zenku/Glyphor/QRCode.bmp")
preview_written() {
    for p in "${previews[@]}"; do
        [ -s "$p" ] && return 0
    done
    return 1
}
still_running() { kill -0 "$1" 2>/dev/null; }

"$glyphor" >"$work/glyphor.log" 2>&1 &
pid=$!
pids+=("$pid")
check "the window starts from the unpacked package and writes its first symbol" \
    waits_for 60 preview_written
check "the window keeps running" still_running "$pid"
for p in "${previews[@]}"; do
    if [ -s "$p" ]; then
        convert "$p" -scale 300% -bordercolor white -border 48 "$work/preview.png"
        check "its first symbol reads as the short-text prompt" \
            test "$(zbarimg --quiet --raw "$work/preview.png" 2>/dev/null)" = '请在左侧输入想要的文字'
        break
    fi
done
"$glyphor" --quit && quit_status=0 || quit_status=$?
check "glyphor --quit from the package is taken" test "$quit_status" -eq 0
wait_for_exit() { ! still_running "$pid"; }
check "the window ends when asked" waits_for 30 wait_for_exit
wait "$pid" && window_status=0 || window_status=$?
check "the window ends with status 0" test "$window_status" -eq 0
if [ "$window_status" -ne 0 ]; then
    echo "    status $window_status; the window said:"
    sed 's/^/    /' "$work/glyphor.log"
fi

# Without the resource folder beside it, the same program says so and stops: the run above did
# use the package's own folder.
mv "$resources" "$work/aside"
timeout 60 "$glyphor" >"$work/bare.log" 2>&1 && bare_status=0 || bare_status=$?
check "without its resource folder the window says so and exits with status 1" \
    bash -c "[ $bare_status -eq 1 ] && grep -q MainDlg.xml '$work/bare.log'"
mv "$work/aside" "$resources"

finish
