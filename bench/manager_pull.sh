#!/usr/bin/env bash
# Pulls three images from one registry (Debian's docker-registry, plain HTTP on 127.0.0.1) three ways
# in the same run, best of three rounds each:
#   ours    qmcImagePull through libpondel.so.1 (authentication probe, manifest, blobs streamed to
#           files, every blob re-read for its SHA-256, OCI layout written)
#   skopeo  `skopeo copy docker://... oci:...` of the same tag
#   curl    `curl` of the manifest and of every blob into files, one after another, no checks
# Images: 1 layer of 256 MiB, 10 layers of 25 MiB, 200 layers of 16 KiB (random, incompressible).
# Prints the wall-clock seconds and the ratios ours/skopeo and ours/curl.
# Usage: bench/manager_pull.sh [release build dir]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
    build="${OKAP_BUILD_DIR:-$top/build}/manager-bench"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DOKAP_PARTS="platform;manager" >/dev/null
    cmake --build "$build" --target pondel >/dev/null
fi
lib="$build/os/container/manager/libpondel.so.1"
[ -f "$lib" ] || { echo "no libpondel.so.1 in $build" >&2; exit 1; }
for tool in umoci skopeo docker-registry curl; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
export NO_PROXY="127.0.0.0/8,localhost" no_proxy="127.0.0.0/8,localhost"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

work="$(mktemp -d)"
reg_pid=""
cleanup() {
    if [ -n "$reg_pid" ]; then kill "$reg_pid" 2>/dev/null || true; wait "$reg_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The pull driver: one qmcImagePull of a reference into QMC_IMAGE_PATH, TLS verification off (the
# plain registry is reached by the retry over http).
cat >"$work/pull.cpp" <<'SRC'
#include <cerrno>
#include <cstdio>
#include "qmcMgrLib.h"
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    REGISTRY_CTX ctx = qmcRegistryCtxCreate();
    if (ctx == nullptr || qmcRegistryCtxImageSet(ctx, argv[1]) != OK) return 1;
    qmcRegistryCtxSecureSet(ctx, FALSE);
    STATUS s = qmcImagePull(ctx, nullptr);
    if (s != OK) {
        char text[256];
        int err = errno; /* the task error number is errno here */
        qmcErrnoStrGet(err, text, sizeof text);
        std::fprintf(stderr, "pull failed: 0x%x %s\n", err, text);
    }
    qmcRegistryCtxDelete(ctx);
    return s == OK ? 0 : 1;
}
SRC
g++ -std=c++20 -O2 -I"$top/os/container/manager/include" -I"$top/platform/quilmar" -I/usr/include/cjson \
    "$work/pull.cpp" -o "$work/pull" "$lib" -Wl,-rpath,"$(dirname "$lib")"

# Registry on a free port.
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/registry.yml" <<EOF
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $work/registry
http:
  addr: 127.0.0.1:$port
EOF
docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
reg_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/v2/" && break
    sleep 0.1
done
host="127.0.0.1:$port"
echo '{"default":[{"type":"insecureAcceptAnything"}]}' >"$work/policy.json"

# make_image NAME COUNT SIZE: COUNT layers of SIZE bytes of random data, each a one-file tar.
make_image() {
    local name="$1" count="$2" size="$3" lay="$work/layout"
    [ -d "$lay" ] || umoci init --layout "$lay"
    umoci new --image "$lay:$name"
    for i in $(seq "$count"); do
        mkdir -p "$work/files"
        head -c "$size" /dev/urandom >"$work/files/data"
        tar -C "$work/files" -cf "$work/layer.tar" data
        umoci raw add-layer --no-history --image "$lay:$name" "$work/layer.tar"
    done
    umoci config --image "$lay:$name" --os quilmar --architecture amd64
    skopeo --policy "$work/policy.json" copy --dest-tls-verify=false "oci:$lay:$name" \
        "docker://$host/bench/$name:1" >/dev/null
}
echo "making images (random data, pushed with skopeo) ..." >&2
make_image large 1 $((256 * 1024 * 1024))
make_image medium 10 $((25 * 1024 * 1024))
make_image small 200 $((16 * 1024))

accept="application/vnd.oci.image.manifest.v1+json"
# best_of3 CMD...: least wall-clock seconds of three runs, each in a fresh output directory.
best_of3() {
    local best="" t
    for _ in 1 2 3; do
        rm -rf "$work/out"; mkdir -p "$work/out"
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}
ours() { QMC_IMAGE_PATH="$work/out" "$work/pull" "$host/bench/$1:1"; }
skopeo_pull() {
    skopeo --policy "$work/policy.json" copy --src-tls-verify=false "docker://$host/bench/$1:1" \
        "oci:$work/out/layout:1"
}
curl_pull() {
    local base="http://$host/v2/bench/$1"
    curl -sf -H "Accept: $accept" -o "$work/out/manifest.json" "$base/manifests/1"
    for d in $(/usr/bin/python3 -c 'import json,sys; m=json.load(open(sys.argv[1]));
print("\n".join([m["config"]["digest"]] + [l["digest"] for l in m["layers"]]))' "$work/out/manifest.json"); do
        curl -sf -o "$work/out/${d#sha256:}" "$base/blobs/$d"
    done
}

printf "%-8s %10s %10s %10s %13s %11s\n" image ours_s skopeo_s curl_s ours/skopeo ours/curl
for name in large medium small; do
    o=$(best_of3 ours "$name")
    s=$(best_of3 skopeo_pull "$name")
    c=$(best_of3 curl_pull "$name")
    printf "%-8s %10.3f %10.3f %10.3f %13.2f %11.2f\n" "$name" "$o" "$s" "$c" \
        "$(echo "$o / $s" | bc -l)" "$(echo "$o / $c" | bc -l)"
done
