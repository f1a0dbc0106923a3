#!/usr/bin/env bash
# Checks the shared runtime library: soname libtessor.so.1, and exactly the symbols of the export map
# defined and visible (nothing of the library's inside, nor of the Quilmar layer linked into it).
set -euo pipefail
lib="$1"
map="$2"
soname="$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
if [ "$soname" != "libtessor.so.1" ]; then
    echo "soname is '$soname', want libtessor.so.1" >&2
    exit 1
fi
want="$(sed -n '/global:/,/local:/p' "$map" | grep -o '^ *[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;' | sort)"
have="$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort)"
if [ "$want" != "$have" ]; then
    echo "exported symbols differ from the map (< map, > library):" >&2
    diff <(echo "$want") <(echo "$have") >&2 || true
    exit 1
fi
echo "libtessor.so.1 exports $(echo "$have" | wc -l) symbols, as mapped"
