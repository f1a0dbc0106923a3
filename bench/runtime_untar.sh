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
src="${2:-/usr/include}"
. "$top/bench/runtime_common.sh"
runtime_lib "${1:-}"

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
compile_driver "$work/untar.cpp" "$work/untar"

tar -C "$src" --format=posix -czf "$work/tree.tar.gz" .
files="$(tar -tzf "$work/tree.tar.gz" | wc -l)"

reset_out() { rm -rf "$work/out" && mkdir "$work/out"; }
ours() { "$work/untar" "$work/tree.tar.gz" "$work/out"; }
gnutar() { tar -xzf "$work/tree.tar.gz" -C "$work/out"; }

t_ours="$(best_of ours)"
t_tar="$(best_of gnutar)"
printf 'archive: %s entries, %s MB compressed\n' "$files" "$(du -sm "$work/tree.tar.gz" | cut -f1)"
printf '%-20s %8.3f s\n' "qmcUtilUntar" "$t_ours" "tar xzf" "$t_tar"
printf 'ratio ours/tar      %8.2f\n' "$(echo "$t_ours / $t_tar" | bc -l)"
