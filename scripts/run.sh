#!/usr/bin/env bash
# Installs what is missing, builds everything (release) and starts the server on its default
# port, bound to 127.0.0.1. Extra arguments are passed to the server.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
"$top/scripts/setup.sh"
build="${OKAP_BUILD_DIR:-$top/build}/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

exec "$build/tcf/brelt" -s TCP:127.0.0.1:1534 "$@"
