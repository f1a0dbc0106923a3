#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, runs each for the given number of seconds (default 60)
# and prints every target's final coverage (libFuzzer's last "cov:" figure), so a loss of reach
# shows even when all targets pass.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
"$top/scripts/setup.sh"
seconds="${1:-60}"
build="${OKAP_BUILD_DIR:-$top/build}/fuzz-long"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOKAP_FUZZ=ON \
    -DBUILD_TESTING=OFF -DOKAP_FUZZ_SMOKE_SECONDS="$seconds" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_all
log="$build/fuzz-run.log"
status=0
ctest --test-dir "$build" -L fuzz --output-on-failure -V -j "$(nproc)" --timeout "$((seconds * 3 + 60))" \
    >"$log" 2>&1 || status=$?
grep -E '^(Test project|[[:space:]]*[0-9]+/[0-9]+ Test|[0-9]+% tests passed|The following tests)' "$log" || true
# ctest -V prefixes each line with the test's number; its command line names the target.
echo "final coverage per target:"
awk '
    match($0, /^[0-9]+: Test command: [^ ]+/) {
        n = substr($1, 1, length($1) - 1)
        cmd = $4; sub(/.*\//, "", cmd); name[n] = cmd
    }
    /^[0-9]+: #[0-9]+.* cov: [0-9]+/ {
        n = substr($1, 1, length($1) - 1)
        for (i = 1; i < NF; i++) if ($i == "cov:") cov[n] = $(i + 1)
    }
    END { for (n in name) printf "  %-24s %s\n", name[n], (n in cov) ? cov[n] : "?" }
' "$log" | sort
echo "full output: $log"
exit "$status"
