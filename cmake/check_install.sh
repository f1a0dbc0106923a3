#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, then builds a C program against one of its libraries
# twice, once through pkg-config and once through find_package in a CMake project, and runs both
# against the installed library. Usage: check_install.sh <build dir> <library> <program.c>
set -euo pipefail
build="$1"
lib="$2"
program="$3"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
pcfile="$(find "$tmp/prefix" -name "$lib.pc")"
export PKG_CONFIG_PATH="$(dirname "$pcfile")"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$tmp/by-pkg-config" "$program" $(pkg-config --cflags --libs "$lib")
LD_LIBRARY_PATH="$(pkg-config --variable=libdir "$lib")" "$tmp/by-pkg-config"

mkdir "$tmp/project"
cat > "$tmp/project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(user C)
find_package($lib 1 REQUIRED)
add_executable(by-find-package "$program")
target_link_libraries(by-find-package PRIVATE $lib::$lib)
EOF
cmake -S "$tmp/project" -B "$tmp/project/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/project/build" >/dev/null
"$tmp/project/build/by-find-package"
