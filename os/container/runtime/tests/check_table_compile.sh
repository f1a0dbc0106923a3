#!/usr/bin/env bash
# Checks that an object's table of protocol members compiles only when it lists each member once, in
# order: table_compile_check.cpp is compiled as a complete table, one entry short and with two members
# swapped. Usage: check_table_compile.sh <c++ compiler> <source> <compiler flags...>
set -uo pipefail
cxx="$1"
src="$2"
shift 2
compile() {
    "$cxx" -std=c++20 -fsyntax-only "$@" "$src" 2>&1
}
if ! out="$(compile -DTABLE_COMPLETE "$@")"; then
    echo "the complete table does not compile:"
    echo "$out"
    exit 1
fi
for case in "TABLE_SHORT:lists each of its members once" "TABLE_MISORDERED:tableMemberOutOfOrder"; do
    define="${case%%:*}"
    expect="${case#*:}"
    if out="$(compile "-D$define" "$@")"; then
        echo "$define compiles"
        exit 1
    fi
    if ! grep -q "$expect" <<<"$out"; then
        echo "$define fails for another reason than its table:"
        echo "$out"
        exit 1
    fi
done
echo "a table one entry short or out of order does not compile"
