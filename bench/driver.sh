#!/usr/bin/env bash
# Times dravix starting /bin/true against a bare spawn-and-wait launcher starting /bin/true,
# in the same run, and prints the CPU time per start of each and their ratio.
# Usage: bench/driver.sh [release build dir] [starts per round]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-}"
count="${2:-500}"
if [ -z "$build" ]; then
    build="${OKAP_BUILD_DIR:-$top/build}/dravix-bench"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DOKAP_PARTS="driver" >/dev/null
    cmake --build "$build" --target dravix >/dev/null
fi
dravix="$build/driver/dravix"
[ -x "$dravix" ] || { echo "no dravix in $build" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One helper, two modes: "launch CMD..." spawns CMD and waits (the baseline launcher);
# "time N CMD..." runs CMD N times and prints the children's CPU microseconds per run.
cat >"$work/spawn.c" <<'SRC'
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
extern char **environ;
static int run(char **argv) {
    pid_t pid;
    int status;
    if (posix_spawnp(&pid, argv[0], NULL, NULL, argv, environ) != 0) return 127;
    if (waitpid(pid, &status, 0) < 0) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
int main(int argc, char **argv) {
    if (argc > 2 && strcmp(argv[1], "launch") == 0) return run(argv + 2);
    if (argc < 4 || strcmp(argv[1], "time") != 0) return 2;
    long n = atol(argv[2]);
    for (long i = 0; i < n; ++i) {
        if (run(argv + 3) != 0) { fprintf(stderr, "command failed\n"); return 1; }
    }
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    double us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    printf("%.1f\n", us / n);
    return 0;
}
SRC
cc -O2 -o "$work/spawn" "$work/spawn.c"

mkdir -p "$work/bin" "$work/conf"
cp "$dravix" "$work/bin/x86_64-linux-gnu-gcc"
printf 'TOOLS = /bin\n[!Win64] HOST = linux\n' >"$work/bin/dravix.ini"
printf 'PROG_cc = $(TOOLS)/true\n[V_1_6] FLAGS += -O2\n' >"$work/conf/default"
export OKAP_CC_CONFIG_PATH="$work/conf"
unset OKAP_CC_DEBUG OKAP_CC_TARGET

rounds=5
results=""
for _ in $(seq "$rounds"); do
    l="$("$work/spawn" time "$count" "$work/spawn" launch /bin/true)"
    d="$("$work/spawn" time "$count" "$work/bin/x86_64-linux-gnu-gcc")"
    results="$results$l $d
"
done
printf '%s' "$results" | awk -v rounds="$rounds" '
    { launcher += $1; driver += $2 }
    END {
        launcher /= rounds; driver /= rounds
        printf "bare launcher: %8.1f us CPU per start of /bin/true\n", launcher
        printf "dravix:        %8.1f us CPU per start of /bin/true\n", driver
        printf "ratio dravix / launcher: %.2f\n", driver / launcher
    }'
