#!/usr/bin/env bash
# Extracts one gzip-compressed tar of many small files (a copy of /usr/include, the kind of tree
# image layers are full of) two ways in the same run, best of three rounds each:
#   ours  qmcUtilUntar through libtessor.so.1 (gzip CRC-32/ISIZE checked, every path opened
#         beneath the target without following links, directory times set at the end)
#   tar   `tar xzf`
# and prints the wall-clock seconds and the ratio ours/tar.
# Usage: bench/runtime_untar.sh [release build dir] [source tree]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-}"
src="${2:-/usr/include}"
if [ -z "$build" ]; then
    build="${OKAP_BUILD_DIR:-$top/build}/runtime-bench"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOKAP_TESTS=OFF \
        -DOKAP_PARTS="platform;runtime" >/dev/null
    cmake --build "$build" --target tessor >/dev/null
fi
lib="$build/os/container/runtime/libtessor.so.1"
[ -f "$lib" ] || { echo "no libtessor.so.1 in $build" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/untar.cpp" <<'SRC'
#include <cerrno>
#include <cstdio>
#include "qmcUtil.h"
int main(int argc, char **argv) {
    if (argc != 3) return 2;
    if (qmcUtilUntar(argv[1], argv[2]) != OK) {
        std::fprintf(stderr, "untar failed: %d\n", errno);
        return 1;
    }
    return 0;
}
SRC
c++ -O2 -std=c++20 -I"$top/os/container/runtime" -I"$top/platform/quilmar" "$work/untar.cpp" \
    -o "$work/untar" "$lib" -Wl,-rpath,"$(dirname "$lib")"

tar -C "$src" --format=posix -czf "$work/tree.tar.gz" .
files="$(tar -tzf "$work/tree.tar.gz" | wc -l)"

now() { date +%s.%N; }
best_of() {
    local best="" t0 t1 t
    for _ in 1 2 3; do
        rm -rf "$work/out" && mkdir "$work/out"
        sync
        t0="$(now)"
        "$@"
        t1="$(now)"
        t="$(echo "$t1 - $t0" | bc -l)"
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best="$t"; fi
    done
    echo "$best"
}
ours() { "$work/untar" "$work/tree.tar.gz" "$work/out"; }
gnutar() { tar -xzf "$work/tree.tar.gz" -C "$work/out"; }

t_ours="$(best_of ours)"
t_tar="$(best_of gnutar)"
printf 'archive: %s entries, %s MB compressed\n' "$files" "$(du -sm "$work/tree.tar.gz" | cut -f1)"
printf '%-20s %8.3f s\n' "qmcUtilUntar" "$t_ours" "tar xzf" "$t_tar"
printf 'ratio ours/tar      %8.2f\n' "$(echo "$t_ours / $t_tar" | bc -l)"
