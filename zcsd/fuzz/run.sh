#!/usr/bin/env bash
# Short bounded fuzz run of zcsd's request handling: builds the libFuzzer target with clang and
# ASan+UBSan, seeds it with a few well-formed and broken requests, and runs it for a fixed time.
# Any crash, leak, sanitizer report, broken invariant or oversized allocation fails the run.
#   zcsd/fuzz/run.sh [SECONDS]     (default 30; build folder: $FUZZ_BUILD or build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
build=${FUZZ_BUILD:-build/fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGLYPHOR_SANITIZE=address,undefined \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DGLYPHOR_BUILD_FUZZERS=ON \
    -DGLYPHOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target glyphor_zcsd_request_fuzzer

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seeds="$work/seeds"
mkdir -p "$seeds"
sign='sign=MBOT:ak:0lK2PZ1hPq9ZQ0s6Yp0uKpE0b3Y%3D&time=1800000000'
printf 'GET /der-ador-02/Zenku_obj_1.html?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\nRange: bytes=2-9\r\n\r\n' "$sign" > "$seeds/get"
printf 'PUT /b/o%%0D%%0A?%s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n' "$sign" > "$seeds/put-chunked-head"
printf '5;name=value\r\nHELLO\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: yes\r\n\r\nGET / HTTP/1.1\r\n' > "$seeds/chunked-body"
printf '3\r\nHELLO\r\n0\r\n\r\n' > "$seeds/chunked-overrun"
printf 'PUT /b/o HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello' > "$seeds/two-lengths"
printf 'HEAD http://127.0.0.1:8471/b/%%2E%%2E/o HTTP/1.0\r\nConnection: keep-alive\r\n\r\n' > "$seeds/absolute"
printf 'bytes=-500' > "$seeds/range"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
echo "fuzzing zcsd's request handling for $seconds s"
log="$work/zcsd.log"
if ! "$build/zcsd/glyphor_zcsd_request_fuzzer" "$seeds" -max_total_time="$seconds" \
    -malloc_limit_mb=64 -rss_limit_mb=1024 -timeout=10 -max_len=20000 \
    -artifact_prefix="$build/zcsd-request-" -print_final_stats=1 >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "the zcsd request fuzzer failed; the input that did it is in $build/zcsd-request-*" >&2
    exit 1
fi
grep '^stat::' "$log"
