#!/usr/bin/env bash
# Installs what is missing, builds every test with AddressSanitizer and UndefinedBehaviorSanitizer,
# builds the threading tests with ThreadSanitizer, smoke-runs the fuzz targets, and runs all of it
# through ctest. Any failure ends the script with a nonzero status.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
"$top/scripts/setup.sh"

jobs="$(nproc)"
build="${OKAP_BUILD_DIR:-$top/build}"

# Threading tests under ThreadSanitizer (only the subsystems that have them).
if [ -d tcf ]; then
    cmake -S . -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOKAP_TSAN=ON \
        -DOKAP_PARTS="platform;tcf" >/dev/null
    cmake --build "$build/tsan" -j "$jobs"
    ctest --test-dir "$build/tsan" -L tsan --output-on-failure -j "$jobs" --timeout 300
fi

# Fuzz targets: built with clang and each run briefly, so they keep compiling and stay clean.
if [ -f fuzz/CMakeLists.txt ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DOKAP_FUZZ=ON -DOKAP_TESTS=OFF >/dev/null
    cmake --build "$build/fuzz" -j "$jobs" --target fuzz_all
    ctest --test-dir "$build/fuzz" -L fuzz --output-on-failure -j "$jobs" --timeout 300
fi

# Everything else under ASan and UBSan; this run's summary is the last thing printed.
cmake -S . -B "$build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOKAP_SANITIZE=ON >/dev/null
cmake --build "$build/asan" -j "$jobs"
ctest --test-dir "$build/asan" -LE fuzz --output-on-failure -j "$jobs" --timeout 600
