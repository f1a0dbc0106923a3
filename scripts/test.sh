#!/usr/bin/env bash
# Installs what is missing, builds the threading tests with ThreadSanitizer, smoke-runs the fuzz
# targets, builds and runs every test in an optimised build (so optimiser-only warnings and faults
# show up) and with AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are errors in all of
# them. Any failure ends the script with a nonzero status.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
"$top/scripts/setup.sh"

jobs="$(nproc)"
build="${OKAP_BUILD_DIR:-$top/build}"

# Threading tests under ThreadSanitizer (only the subsystems that have them).
cmake -S . -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOKAP_WERROR=ON -DOKAP_TSAN=ON \
    -DOKAP_PARTS="platform;tcf;scripting" >/dev/null
cmake --build "$build/tsan" -j "$jobs"
ctest --test-dir "$build/tsan" -L tsan --output-on-failure -j "$jobs"

# Fuzz targets: built with clang and each run briefly, so they keep compiling and stay clean.
CC=clang CXX=clang++ cmake -S . -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOKAP_WERROR=ON \
    -DOKAP_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build/fuzz" -j "$jobs" --target fuzz_all
ctest --test-dir "$build/fuzz" -L fuzz --output-on-failure -j "$jobs" --timeout 300

# Every test in the plain optimised build a packager makes.
cmake -S . -B "$build/opt" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOKAP_WERROR=ON >/dev/null
cmake --build "$build/opt" -j "$jobs"
ctest --test-dir "$build/opt" --output-on-failure -j "$jobs"

# Everything again under ASan and UBSan; this run's summary is the last thing printed.
cmake -S . -B "$build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOKAP_WERROR=ON -DOKAP_SANITIZE=ON >/dev/null
cmake --build "$build/asan" -j "$jobs"
ctest --test-dir "$build/asan" -LE fuzz --output-on-failure -j "$jobs"
