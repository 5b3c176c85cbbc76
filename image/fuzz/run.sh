#!/usr/bin/env bash
# Short bounded fuzz run of the picture decoders: builds the libFuzzer targets with clang and
# ASan+UBSan, seeds them with small pictures made by ImageMagick and apngasm, and runs each for
# a fixed time. Any crash, leak, sanitizer report or oversized allocation fails the run.
#   image/fuzz/run.sh [SECONDS_PER_TARGET]     (default 30; build folder: $FUZZ_BUILD or build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
build=${FUZZ_BUILD:-build/fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGLYPHOR_SANITIZE=address,undefined \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DGLYPHOR_BUILD_FUZZERS=ON \
    -DGLYPHOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target glyphor_apng_fuzzer glyphor_gif_fuzzer

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apng" "$work/gif" "$work/frames"

# Seeds: every pixel format, sub-frame regions, disposals, interlacing.
convert -size 6x5 gradient:red-blue PNG32:"$work/frames/f1.png"
convert -size 6x5 gradient:red-blue -fill lime -draw 'rectangle 1,1 3,2' PNG32:"$work/frames/f2.png"
convert -size 6x5 xc:none -fill blue -draw 'rectangle 0,0 2,2' PNG32:"$work/frames/f3.png"
apngasm "$work/apng/palette.png" "$work/frames"/f*.png 1 8 -l2 >/dev/null
apngasm "$work/apng/rgba.png" "$work/frames"/f*.png -kc >/dev/null
convert -size 5x4 gradient: -colorspace Gray -define png:color-type=0 -define png:bit-depth=2 \
    "$work/apng/grey2.png"
convert -size 5x4 gradient:red-none -depth 16 PNG64:"$work/apng/rgba16.png"
convert -size 9x7 gradient:red-blue -interlace PNG PNG24:"$work/apng/interlaced.png"
convert -size 6x6 xc:red -dispose Background -delay 35 -page +1+1 -size 3x3 xc:blue \
    -dispose Previous -delay 5 -page +3+3 -size 2x2 xc:lime -loop 3 "$work/gif/dispose.gif"
convert -interlace GIF -delay 7 -size 8x6 gradient:red-blue -size 8x6 xc:none \
    "$work/gif/interlaced.gif"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# The targets decode with an 8 MiB budget; a single allocation far beyond it is a bug.
for target in apng gif; do
    echo "fuzzing the $target decoder for $seconds s"
    log="$work/$target.log"
    if ! "$build/image/glyphor_${target}_fuzzer" "$work/$target" -max_total_time="$seconds" \
        -malloc_limit_mb=64 -rss_limit_mb=1024 -timeout=10 -max_len=4096 \
        -artifact_prefix="$build/${target}-" -print_final_stats=1 >"$log" 2>&1; then
        tail -n 80 "$log"
        echo "the $target decoder fuzzer failed; the input that did it is in $build/${target}-*" >&2
        exit 1
    fi
    grep '^stat::' "$log"
done
