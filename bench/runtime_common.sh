# runtime_common.sh - what the runtime's bench scripts share, sourced after `set -euo pipefail` with
# $top set to the repository: the library under test, a driver program built against it, and the
# best-of-three timer.

# runtime_lib [BUILD]: sets $lib to libtessor.so.1 of the release build directory BUILD; without
# one, configures and builds $OKAP_BUILD_DIR (default $top/build)/runtime-bench first.
runtime_lib() {
    local build="${1:-}"
    if [ -z "$build" ]; then
        build="${OKAP_BUILD_DIR:-$top/build}/runtime-bench"
        cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
            -DOKAP_PARTS="platform;runtime" >/dev/null
        cmake --build "$build" --target tessor >/dev/null
    fi
    lib="$build/os/container/runtime/libtessor.so.1"
    [ -f "$lib" ] || { echo "no libtessor.so.1 in $build" >&2; exit 1; }
}

# compile_driver SRC OUT: builds a small driver program against $lib.
compile_driver() {
    c++ -O2 -std=c++20 -I"$top/os/container/runtime/include" -I"$top/platform/quilmar" "$1" \
        -o "$2" "$lib" -Wl,-rpath,"$(dirname "$lib")"
}

now() { date +%s.%N; }

# Empties $work/out before each round; a script may redefine it.
reset_out() { rm -rf "$work/out"; }

# best_of CMD...: runs the command three times, each after reset_out and a sync, and prints the
# best wall-clock seconds.
best_of() {
    local best="" t0 t1 t
    for _ in 1 2 3; do
        reset_out
        sync
        t0="$(now)"
        "$@"
        t1="$(now)"
        t="$(echo "$t1 - $t0" | bc -l)"
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best="$t"; fi
    done
    echo "$best"
}
