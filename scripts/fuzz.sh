#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds (default 60).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
"$top/scripts/setup.sh"
seconds="${1:-60}"
build="${OKAP_BUILD_DIR:-$top/build}/fuzz-long"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOKAP_FUZZ=ON \
    -DBUILD_TESTING=OFF -DOKAP_FUZZ_SMOKE_SECONDS="$seconds" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_all
ctest --test-dir "$build" -L fuzz --output-on-failure -j "$(nproc)" --timeout "$((seconds * 3 + 60))"
