#!/usr/bin/env bash
# Unpacks one multi-layer image of about 100 MB (uncompressed; four gzip layers of mixed compressible
# and random files, made with umoci) three ways in the same run, best of three rounds each:
#   ours   qmcUnpack through libtessor.so.1 (raw root file system: layout verified, layers
#          extracted and checked against their diff ids, whiteouts applied, config.json written);
#          also timed, for information, in layered mode (store layer directories and an overlay
#          device) where overlay mounts work
#   umoci  `umoci raw unpack` of the same image
#   tar    `tar xzf` of every layer blob in order plus `sha256sum` of every blob
# and prints the wall-clock seconds and the ratios ours/umoci and ours/tar.
# Usage: bench/runtime_unpack.sh [release build dir] [image size in MB]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
size_mb="${2:-100}"
. "$top/bench/runtime_common.sh"
runtime_lib "${1:-}"
command -v umoci >/dev/null || { echo "umoci is needed" >&2; exit 1; }

work="$(mktemp -d)"
cleanup() {
    if [ -f "$work/last-device" ]; then umount "$(cat "$work/last-device")" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The unpack driver: qmcUnpack of one tag, os "linux", into a bundle directory.
cat >"$work/unpack.cpp" <<'SRC'
#include <cerrno>
#include <cstdio>
#include "qmcRuntimeApi.h"
int main(int argc, char **argv) {
    if (argc != 4) return 2;
    QMC_BUNDLE_ATTR attr = {"linux", nullptr};
    if (qmcUnpack(argv[1], argv[2], argv[3], 0, &attr) != OK) {
        std::fprintf(stderr, "unpack failed: 0x%x\n", errno); /* the task error number is errno here */
        return 1;
    }
    return 0;
}
SRC
compile_driver "$work/unpack.cpp" "$work/unpack"

# The image: four layers, each a quarter of the size, half text-like and half random bytes.
/usr/bin/python3 - "$work" "$size_mb" <<'PY'
import io, os, random, sys, tarfile
work, size_mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(500)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rnd.choice(words) for _ in range(16)) + b"\n"
    return bytes(out[:n])
per_layer = size_mb * 1024 * 1024 // 4
for l in range(4):
    with tarfile.open(os.path.join(work, "l%d.tar" % l), "w", format=tarfile.PAX_FORMAT) as tf:
        done, i = 0, 0
        ti = tarfile.TarInfo("layer%d" % l); ti.type = tarfile.DIRTYPE; ti.mode = 0o755
        tf.addfile(ti)
        for d in range(8):
            ti = tarfile.TarInfo("layer%d/dir%d" % (l, d)); ti.type = tarfile.DIRTYPE; ti.mode = 0o755
            tf.addfile(ti)
        while done < per_layer:
            n = rnd.choice([4096, 16384, 65536, 262144, 1048576])
            data = text(n) if i % 2 == 0 else rnd.randbytes(n)
            ti = tarfile.TarInfo("layer%d/dir%d/f%d" % (l, i % 8, i)); ti.size = n; ti.mode = 0o644
            tf.addfile(ti, io.BytesIO(data))
            done += n; i += 1
PY
img="$work/img"
umoci init --layout "$img" >/dev/null 2>&1
umoci new --image "$img:base" >/dev/null 2>&1
prev=base
for l in 0 1 2 3; do
    umoci raw add-layer --image "$img:$prev" --tag "t$l" "$work/l$l.tar" >/dev/null 2>&1
    prev="t$l"
done
tag="$prev"
# Every entry of the index is verified, so only the finished image stays in it.
for t in base t0 t1 t2; do umoci rm --image "$img:$t" >/dev/null 2>&1; done
umoci gc --layout "$img" >/dev/null 2>&1
rm -f "$work"/l*.tar
manifest="$(jq -r --arg t "$tag" '.manifests[] | select(.annotations."org.opencontainers.image.ref.name"==$t) | .digest' "$img/index.json")"
layers=()
for d in $(jq -r '.layers[].digest' "$img/blobs/sha256/${manifest#sha256:}"); do
    layers+=("$img/blobs/sha256/${d#sha256:}")
done
blobs=("$img"/blobs/sha256/*)

export QMC_BASE="$work/store" QUILMAR_OVERLAY_ROOT="$work/no-overlay"

ours() { "$work/unpack" "$work/out" "$img" "$tag"; }
# Layered: a fresh store each round, and the overlay device of the previous round removed.
ours_layered() {
    if [ -f "$work/last-device" ]; then umount "$(cat "$work/last-device")" 2>/dev/null || true; fi
    rm -rf "$work/store" "$work/overlay"
    mkdir -p "$work/overlay"
    QUILMAR_OVERLAY_ROOT="$work/overlay" "$work/unpack" "$work/out" "$img" "$tag"
    echo "$work/overlay/$(jq -r '.root.path' "$work/out/config.json" | sed 's|^/overlay/||')" >"$work/last-device"
}
umoci_unpack() { umoci raw unpack --image "$img:$tag" "$work/out" >/dev/null 2>&1; }
tar_sha() {
    mkdir -p "$work/out"
    for layer in "${layers[@]}"; do tar xzf "$layer" -C "$work/out"; done
    sha256sum "${blobs[@]}" >/dev/null
}

size="$(du -sm "$img" | cut -f1)"
t_ours="$(best_of ours)"
unpacked="$(du -sm "$work/out/rootfs" | cut -f1)"
t_umoci="$(best_of umoci_unpack)"
t_tar="$(best_of tar_sha)"
t_layered=""
if mkdir -p "$work/overlay" && (best_of ours_layered >"$work/layered-time") 2>/dev/null; then
    t_layered="$(cat "$work/layered-time")"
fi
if [ -f "$work/last-device" ]; then umount "$(cat "$work/last-device")" 2>/dev/null || true; fi
printf 'image: %s layers, %s MB compressed, %s MB unpacked\n' "${#layers[@]}" "$size" "$unpacked"
printf 'qmcUnpack (raw)        %8.3f s\n' "$t_ours"
[ -n "$t_layered" ] && printf 'qmcUnpack (layered)    %8.3f s\n' "$t_layered"
printf 'umoci raw unpack       %8.3f s\n' "$t_umoci"
printf 'tar xzf + sha256sum    %8.3f s\n' "$t_tar"
printf 'ratio ours/umoci       %8.2f\n' "$(echo "$t_ours / $t_umoci" | bc -l)"
printf 'ratio ours/(tar+sha)   %8.2f\n' "$(echo "$t_ours / $t_tar" | bc -l)"
