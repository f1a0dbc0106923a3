#!/usr/bin/env bash
# brelt service benchmark: Diagnostics echo round trips per second with 1, 16 and 64 concurrent
# clients and pipelined with 100 in flight, each beside a bare C TCP ping-pong of the same messages
# in the same run, with the ratio and the dispatch thread's CPU time per message; then the round
# trip through a proxying brelt (-r) against the direct one. Everything on 127.0.0.1.
# Usage: bench/tcf_svc.sh [seconds per row]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${OKAP_BUILD_DIR:-$top/build}/bench-tcf-svc"
seconds="${1:-2}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOKAP_PARTS=tcf -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target brelt >/dev/null
client_bin="$build/tcf_svc_echo"
g++ -std=c++20 -O2 -pthread -I "$top/testsupport/include" -o "$client_bin" "$top/bench/tcf_svc_echo.cpp"
brelt="$build/tcf/brelt"
work="$(mktemp -d)"
# Every measurement is bounded in time.
client() { timeout 120 "$client_bin" "$@"; }

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

# start NAME ARGS...: starts brelt on a free port of 127.0.0.1; sets port_NAME and pid_NAME.
start() {
    local name="$1" out="$work/$1.out"
    shift
    "$brelt" -s TCP:127.0.0.1:0 -S "$@" >"$out" &
    pids+=($!)
    printf -v "pid_$name" '%s' "$!"
    for _ in $(seq 100); do
        if grep -q Server-Properties "$out"; then break; fi
        sleep 0.05
    done
    printf -v "port_$name" '%s' "$(grep -o '"Port":"[0-9]*' "$out" | cut -d'"' -f4)"
}

# Nanoseconds the dispatch thread (the main thread) of a process has run.
dispatch_ns() { cut -d' ' -f1 "/proc/$1/task/$1/schedstat"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

start direct
start proxied -r "TCP:127.0.0.1:$port_direct" -l 0

# row LABEL RAW_ARGS -- ECHO_ARGS: one line of the table.
row() {
    local label="$1" raw_args=() echo_args=()
    shift
    while [ "$1" != "--" ]; do raw_args+=("$1"); shift; done
    shift
    echo_args=("$@")
    local raw before after rate count
    read -r raw _ < <(client "${raw_args[@]}")
    before="$(dispatch_ns "$pid_direct")"
    read -r rate count < <(client "${echo_args[@]}")
    after="$(dispatch_ns "$pid_direct")"
    local us_per_msg
    us_per_msg="$(awk -v b="$before" -v a="$after" -v n="$count" 'BEGIN { printf "%.2f", (a - b) / 1000 / n }')"
    printf '| %-22s | %9.0f | %9.0f | %5s | %8s |\n' "$label" "$raw" "$rate" "$(ratio "$rate" "$raw")" "$us_per_msg"
}

echo "| clients                | raw rt/s  | brelt rt/s | ratio | dispatch us/msg |"
echo "|---|---|---|---|---|"
row "1, sequential" raw 1 "$seconds" -- echo "$port_direct" 1 "$seconds"
row "16 concurrent" raw 16 "$seconds" -- echo "$port_direct" 16 "$seconds"
row "64 concurrent" raw 64 "$seconds" -- echo "$port_direct" 64 "$seconds"
row "pipelined, window 100" rawpipe 100 200000 -- pipe "$port_direct" 100 200000
echo "(dispatch us/msg: the dispatch thread's CPU time during the run, sessions' set-up included, per echo)"

read -r one _ < <(client echo "$port_direct" 1 "$seconds")
read -r via _ < <(client echo "$port_proxied" 1 "$seconds")
echo "round trip, direct:           $(awk -v r="$one" 'BEGIN { printf "%.1f", 1e6 / r }') us"
echo "round trip, proxied (-r):     $(awk -v r="$via" 'BEGIN { printf "%.1f", 1e6 / r }') us ($(ratio "$one" "$via")x direct)"
