#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, then builds a C program against one of its libraries
# twice, once through pkg-config and once through find_package in a CMake project, and runs both
# against the installed library. With a daemon (a program path inside the prefix) the check runs in a
# private IPC namespace, and the installed daemon serves its message queues while the programs run
# and must end with status 0 on SIGTERM; where the kernel refuses the namespace the check is skipped
# (status 77).
# Usage: check_install.sh <build dir> <library> <program.c> [<daemon>]
set -euo pipefail
build="$1"
lib="$2"
program="$3"
daemon="${4:-}"

if [ -n "$daemon" ] && [ -z "${OKAP_CHECK_PRIVATE_IPC:-}" ]; then
    if ! unshare --ipc true 2>/dev/null; then
        echo "the kernel refuses a private IPC namespace: skipped"
        exit 77
    fi
    OKAP_CHECK_PRIVATE_IPC=1 exec unshare --ipc -- "$0" "$@"
fi

tmp="$(mktemp -d)"
daemon_pid=""
cleanup() {
    if [ -n "$daemon_pid" ]; then
        kill -KILL "$daemon_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null

if [ -n "$daemon" ]; then
    # The daemon's queue holds 32 messages; a new IPC namespace allows 10.
    if [ "$(cat /proc/sys/fs/mqueue/msg_max)" -lt 32 ] && ! echo 64 2>/dev/null >/proc/sys/fs/mqueue/msg_max; then
        echo "msg_max cannot be raised to 32 here: skipped"
        exit 77
    fi
    mkdir "$tmp/base"
    QMC_BASE="$tmp/base" "$tmp/prefix/$daemon" &
    daemon_pid=$!
fi

pcfile="$(find "$tmp/prefix" -name "$lib.pc")"
export PKG_CONFIG_PATH="$(dirname "$pcfile")"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$tmp/by-pkg-config" "$program" $(pkg-config --cflags --libs "$lib")
LD_LIBRARY_PATH="$(pkg-config --variable=libdir "$lib")" "$tmp/by-pkg-config"

mkdir "$tmp/project"
cat > "$tmp/project/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.25)
project(user C)
find_package($lib 1 REQUIRED)
add_executable(by-find-package "$program")
target_link_libraries(by-find-package PRIVATE $lib::$lib)
EOT
cmake -S "$tmp/project" -B "$tmp/project/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/project/build" >/dev/null
"$tmp/project/build/by-find-package"

if [ -n "$daemon" ]; then
    kill -TERM "$daemon_pid"
    status=0
    wait "$daemon_pid" || status=$?
    daemon_pid=""
    if [ "$status" -ne 0 ]; then
        echo "the installed daemon ended with status $status on SIGTERM"
        exit 1
    fi
fi
