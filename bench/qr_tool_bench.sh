#!/usr/bin/env bash
# glyphor-qr against the qrencode tool as whole processes (exec to exit), in one run: the same
# text, filling versions 1, 10, 25 and 40 in byte mode at level L, written in the same format by
# both. Each pair runs under hyperfine without a shell (-N), alternately in several rounds so
# that a change of load on the machine falls on both; the table gives the median over all runs.
#   bench/qr_tool_bench.sh [BUILD_DIR] [--runs N] [--rounds N] [--formats "png svg utf8"]
#                          [--versions "1 10 25 40" | all]
# Needs hyperfine and qrencode (scripts/deps.sh installs both) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
runs=200
rounds=3
formats="png svg utf8"
versions="1 10 25 40"
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --rounds) rounds="$2"; shift 2 ;;
        --formats) formats="$2"; shift 2 ;;
        --versions) versions="$2"; shift 2 ;;
        -*) echo "usage: $0 [BUILD_DIR] [--runs N] [--rounds N] [--formats \"png svg utf8\"] [--versions \"1 10 25 40\"|all]" >&2
            exit 2 ;;
        *) build="$1"; shift ;;
    esac
done
ours=$PWD/$build/tools/glyphor-qr
for tool in "$ours" "$(command -v qrencode || true)" "$(command -v hyperfine || true)"; do
    if [ -z "$tool" ] || [ ! -x "$tool" ]; then
        echo "$0: missing ${tool:-qrencode or hyperfine} (build first; scripts/deps.sh installs the rest)" >&2
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ASCII text without blanks (hyperfine -N splits commands at blanks), so that neither tool adds
# a designator and both land on the same version; the
# largest byte-mode payload of each version at level L.
capacities=(0 17 32 53 78 106 134 154 192 230 271 321 367 425 458 520 586 644 718 792 858
    929 1003 1091 1171 1273 1367 1465 1528 1628 1732 1840 1952 2068 2188 2303 2431 2563 2699 2809
    2953) # versions 1-40
[ "$versions" = all ] && versions=$(seq 40)
text_of() {
    python3 -c "import sys; n=int(sys.argv[1]); s='Zenku.Glyphor-https://example.com/a?b=c-0123456789-'; print((s * (n // len(s) + 1))[:n], end='')" "$1"
}

# The same picture from both: 8 pixels a module and a quiet zone of 4 (qrencode's -s and -m),
# byte mode (-8) at level L; text for a terminal as UTF-8 half blocks.
commands_for() { # format version text -> two lines: ours, then qrencode
    local format=$1 text=$2
    case "$format" in
        png) printf '%s\n' "$ours -t png --scale 8 --quiet-zone 4 -o $work/g.png $text" \
                 "qrencode -8 -l L -s 8 -m 4 -t PNG -o $work/q.png $text" ;;
        svg) printf '%s\n' "$ours -t svg --scale 8 --quiet-zone 4 -o $work/g.svg $text" \
                 "qrencode -8 -l L -s 8 -m 4 -t SVG -o $work/q.svg $text" ;;
        utf8) printf '%s\n' "$ours -t utf8 --quiet-zone 4 -o $work/g.txt $text" \
                  "qrencode -8 -l L -m 4 -t UTF8 -o $work/q.txt $text" ;;
    esac
}

printf '%-6s %-7s %14s %14s %18s\n' format version "glyphor (ms)" "qrencode (ms)" "glyphor/qrencode"
for format in $formats; do
    for version in $versions; do
        text=$(text_of "${capacities[$version]}")
        mapfile -t pair < <(commands_for "$format" "$text")
        # Both must make the same version: compare the module count of their matrices.
        "$ours" --info "$text" | grep -q "^version $version " ||
            { echo "$0: glyphor-qr did not land on version $version" >&2; exit 1; }
        if [ "$format" = png ]; then
            qrencode -8 -l L -s 1 -m 0 -t PNG -o "$work/size.png" "$text"
            side=$(python3 -c "import struct,sys; d=open(sys.argv[1],'rb').read(24); print(struct.unpack('>I', d[16:20])[0])" "$work/size.png")
            [ "$side" -eq $((4 * version + 17)) ] ||
                { echo "$0: qrencode made $side modules, not version $version" >&2; exit 1; }
        fi
        jsons=()
        for round in $(seq "$rounds"); do
            json=$work/$format-$version-$round.json
            # hyperfine splits a command into words itself (-N); the texts hold no quotes.
            hyperfine -N --style none --warmup 10 --runs "$runs" --export-json "$json" \
                "${pair[0]}" "${pair[1]}" >/dev/null 2>&1
            jsons+=("$json")
        done
        python3 - "$format" "$version" "${jsons[@]}" <<'EOF'
import json, statistics, sys
fmt, version, files = sys.argv[1], sys.argv[2], sys.argv[3:]
times = [[], []]
for f in files:
    for i, r in enumerate(json.load(open(f))["results"]):
        times[i] += r["times"]
ours, peer = (statistics.median(t) * 1000 for t in times)
print(f"{fmt:<6} {version:<7} {ours:14.3f} {peer:14.3f} {ours / peer:17.2f}x")
EOF
    done
done
