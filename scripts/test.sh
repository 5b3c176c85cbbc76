#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Warnings are errors here
# (GLYPHOR_WERROR), unlike in a plain cmake build.
#   scripts/test.sh                      plain build in build/release
#   scripts/test.sh --sanitize address,undefined [--label L] [--targets "T1 T2"]
#                                        sanitizer build (of the named targets only, if given)
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
labels=()
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --sanitize) sanitize="$2"; shift 2 ;;
        --label) labels+=(-L "$2"); shift 2 ;;
        --targets) read -r -a targets <<< "$2"; shift 2 ;;
        *) echo "usage: $0 [--sanitize address,undefined|thread] [--label LABEL] [--targets \"T1 T2\"]" >&2; exit 2 ;;
    esac
done

scripts/deps.sh

# Formatting is part of the code: every C++ file of ours as .clang-format lays it out.
if [ -z "$sanitize" ] && git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
fi

jobs=$(nproc)
exclude=()
if [ -z "$sanitize" ]; then
    build=build/release
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLYPHOR_BUILD_BENCH=ON \
        -DGLYPHOR_WERROR=ON
    cmake --build "$build" -j "$jobs"
else
    build=build/${sanitize//,/-}
    # clang: its sanitizer runtimes are the ones the fuzzers and LSan suppressions expect.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGLYPHOR_SANITIZE="$sanitize" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DGLYPHOR_WERROR=ON
    cmake --build "$build" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
    export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export LSAN_OPTIONS="suppressions=$PWD/cmake/lsan.supp:print_suppressions=0"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/cmake/tsan.supp"
    # Tests labelled slow (the share that runs its whole three minutes on the real clock) prove
    # nothing more under a sanitizer than the plain pass already did; every other share test
    # uses a moved clock.
    exclude=(-LE slow)
fi

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${labels[@]}" \
    ${exclude[@]+"${exclude[@]}"}
