#!/usr/bin/env bash
# Compiles and runs a small program through the built compiler driver: dravix is copied under
# a gcc name beside a dravix.ini, finds its target configuration in a temporary directory and
# starts the machine's gcc. Usage: scripts/dravix-demo.sh <release build dir>
set -euo pipefail
build="${1:?usage: $0 <release build dir>}"
dravix="$build/driver/dravix"
[ -x "$dravix" ] || { echo "dravix-demo: no driver at $dravix" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/conf"
cp "$dravix" "$work/bin/x86_64-linux-gnu-gcc"
printf 'COMPILER = gcc\n' >"$work/bin/dravix.ini"
printf '[!Win64] PROG_cc = $(COMPILER) -O2 -Wall\nprint dravix: compiling with $(COMPILER)\n' \
    >"$work/conf/default"
cat >"$work/hello.c" <<'SRC'
#include <stdio.h>
int main(int argc, char **argv) {
    printf("hello from a program built by dravix");
    for (int i = 1; i < argc; ++i) printf(" [%s]", argv[i]);
    printf("\n");
    return 0;
}
SRC

OKAP_CC_CONFIG_PATH="$work/conf" "$work/bin/x86_64-linux-gnu-gcc" -o "$work/hello" "$work/hello.c"
"$work/hello" "an argument with blanks" '$(kept)'
