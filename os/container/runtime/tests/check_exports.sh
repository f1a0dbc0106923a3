#!/usr/bin/env bash
# Checks the shared runtime library: soname libtessor.so.1, exactly the symbols of the export map
# defined and visible (nothing of the library's inside, nor of the Quilmar layer linked into it), and
# among them the client calls, the daemon task and the container registry's operations.
set -euo pipefail
lib="$1"
map="$2"
required="qmcCreate qmcStart qmcKill qmcDelete qmcState qmcList qmcContainerInfoGet qmcDaemonTask
qmcDaemonIsAlive qmcDaemonStop qmcContainerInit qmcContainerCreate qmcContainerStart qmcContainerKill qmcContainerDelete
qmcContainerStorePidHandle qmcContainerNext qmcContainerStateGet"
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
missing=""
for sym in $required; do
    grep -qx "$sym" <<<"$have" || missing="$missing $sym"
done
if [ -n "$missing" ]; then
    echo "not exported:$missing" >&2
    exit 1
fi
echo "libtessor.so.1 exports $(echo "$have" | wc -l) symbols, as mapped"
