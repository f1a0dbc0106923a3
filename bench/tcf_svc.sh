#!/usr/bin/env bash
# brelt service benchmark: Diagnostics echo round trips per second for 1 and 64 clients beside a
# raw TCP ping-pong of the same message in the same run, pipelined echoes per second, and the
# round trip through a proxying brelt (-r) against the direct one. Everything on 127.0.0.1.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${OKAP_BUILD_DIR:-$top/build}/bench-tcf-svc"
seconds="${1:-2}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOKAP_PARTS=tcf -DOKAP_TESTS=OFF >/dev/null
cmake --build "$build" --target brelt >/dev/null
client_bin="$build/tcf_svc_echo"
g++ -std=c++20 -O2 -pthread -I "$top/tcf/tests" -o "$client_bin" "$top/bench/tcf_svc_echo.cpp"
brelt="$build/tcf/brelt"
# Every measurement is bounded in time.
client() { timeout 60 "$client_bin" "$@"; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
trap "exit 1" INT TERM

# Starts brelt with the given arguments; prints its port.
start() {
    local out
    out="$(mktemp)"
    "$brelt" -s TCP:127.0.0.1:0 -S "$@" >"$out" &
    pids+=($!)
    for _ in $(seq 100); do
        if grep -q Server-Properties "$out"; then break; fi
        sleep 0.05
    done
    grep -o '"Port":"[0-9]*' "$out" | cut -d'"' -f4
    rm -f "$out"
}

direct="$(start)"
proxied="$(start -r "TCP:127.0.0.1:$direct" -l 0)"

raw="$(client raw 0 "$seconds")"
one="$(client echo1 "$direct" "$seconds")"
many="$(client echo64 "$direct" "$seconds")"
piped="$(client pipelined "$direct")"
via="$(client echo1 "$proxied" "$seconds")"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "raw TCP ping-pong:            $raw round trips/s"
echo "echo, 1 client:               $one round trips/s ($(ratio "$one" "$raw")x raw)"
echo "echo, 64 clients:             $many round trips/s"
echo "echo, pipelined:              $piped echoes/s"
echo "echo through a proxy (-r):    $via round trips/s"
echo "round trip, direct:           $(awk -v r="$one" 'BEGIN { printf "%.1f", 1e6 / r }') us"
echo "round trip, proxied:          $(awk -v r="$via" 'BEGIN { printf "%.1f", 1e6 / r }') us ($(ratio "$one" "$via")x direct)"
