#!/usr/bin/env bash
# Requests per second of the runtime daemon program, each beside a baseline in the same run (see
# bench/runtime_daemon_bench.cpp): qmcState against a bare POSIX-queue echo, and create + delete
# through the daemon against the same registry calls in-process. Needs root (namespaces).
# Usage: bench/runtime_daemon.sh [seconds per figure]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-3}"
build="${OKAP_BUILD_DIR:-$top/build}/runtime-daemon-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOKAP_BENCH=ON \
    -DOKAP_PARTS="platform;runtime" >/dev/null
cmake --build "$build" --target runtime_daemon_bench qmcDaemon >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A private IPC namespace (its own queues, msg_max raised for "/qmc") and mount namespace.
unshare --ipc --mount --propagation private sh -c '
    echo 64 >/proc/sys/fs/mqueue/msg_max &&
    exec "$1" "$2" "$3" "$4"' sh "$build/bench/runtime_daemon_bench" \
    "$build/os/container/runtime/qmcDaemon" "$work" "$seconds"
