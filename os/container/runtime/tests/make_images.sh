#!/usr/bin/env bash
# Builds the OCI image layouts the runtime's unpack tests read, with umoci, into the directory given as
# the first argument (created; must not hold a layout yet).
#
#   <out>/img   layout with the tags
#       single  one layer (directories, files of several modes, a name longer than 100 bytes)
#       multi   three layers: files replaced, deleted by whiteouts, a directory made opaque and one
#               deleted, plus an image configuration with env, user, working directory, entry point,
#               command, labels, exposed ports, a volume, stop signal and author
#       nodirs  "single" plus upper layers without entries for the directories they write into: one
#               by Python's tarfile (files, whiteouts and an opaque marker below undescribed
#               directories), one by GNU tar (files only), and two by `umoci insert` (a file and a
#               whiteout)
#   <out>/umoci-<tag>   the same tags unpacked by `umoci raw unpack`, for comparison
#   <out>/docker        "multi" copied by skopeo as a Docker schema-2 image (index entry, manifest and
#                       configuration with Docker media types)
#
# Layers are written by Python's tarfile (fixed mtimes and modes) and appended with
# `umoci raw add-layer`; the image os is "linux".
set -euo pipefail
out="$1"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$out/layers"
mkdir -p "$work"

/usr/bin/python3 - "$work" <<'PY'
import io, os, sys, tarfile, random

work = sys.argv[1]
random.seed(7)
T0 = 1600000000

def add_dir(tf, name, mode, t):
    ti = tarfile.TarInfo(name)
    ti.type = tarfile.DIRTYPE
    ti.mode = mode
    ti.mtime = t
    tf.addfile(ti)

def add_file(tf, name, data, mode, t):
    ti = tarfile.TarInfo(name)
    ti.size = len(data)
    ti.mode = mode
    ti.mtime = t
    tf.addfile(ti, io.BytesIO(data))

def layer(name, build):
    with tarfile.open(os.path.join(work, name), "w", format=tarfile.PAX_FORMAT) as tf:
        build(tf)

long_dir = "usr/share/" + "d" * 95

def l1(tf):
    add_dir(tf, "etc", 0o755, T0 + 10)
    add_dir(tf, "etc/conf.d", 0o750, T0 + 11)
    add_file(tf, "etc/hostname", b"h1\n", 0o644, T0 + 12)
    add_file(tf, "etc/passwd", b"root:x:0:0::/:/bin/sh\n", 0o644, T0 + 13)
    add_file(tf, "etc/gone", b"deleted above\n", 0o644, T0 + 14)
    add_file(tf, "etc/conf.d/a.conf", b"a=1\n", 0o640, T0 + 15)
    add_dir(tf, "usr", 0o755, T0 + 20)
    add_dir(tf, "usr/bin", 0o755, T0 + 21)
    add_file(tf, "usr/bin/tool", random.randbytes(150000), 0o755, T0 + 22)
    add_dir(tf, "usr/share", 0o755, T0 + 23)
    add_dir(tf, long_dir, 0o755, T0 + 24)
    add_file(tf, long_dir + "/long-named-file", b"long\n", 0o444, T0 + 25)
    add_dir(tf, "var", 0o755, T0 + 30)
    add_dir(tf, "var/cache", 0o700, T0 + 31)
    add_file(tf, "var/cache/x", b"x\n", 0o600, T0 + 32)
    add_file(tf, "var/cache/y", b"y\n", 0o600, T0 + 33)
    add_dir(tf, "opt", 0o755, T0 + 40)
    add_dir(tf, "opt/app", 0o755, T0 + 41)
    add_file(tf, "opt/app/old1", b"old1\n", 0o644, T0 + 42)
    add_dir(tf, "opt/app/sub", 0o755, T0 + 43)
    add_file(tf, "opt/app/sub/old2", b"old2\n", 0o644, T0 + 44)
    add_file(tf, "empty", b"", 0o600, T0 + 50)

def l2(tf):
    add_dir(tf, "etc", 0o755, T0 + 110)
    add_file(tf, "etc/hostname", b"h2\n", 0o644, T0 + 112)
    add_file(tf, "etc/.wh.gone", b"", 0o644, T0 + 114)
    add_dir(tf, "var", 0o755, T0 + 130)
    add_dir(tf, "var/cache", 0o700, T0 + 131)
    add_file(tf, "var/cache/.wh.x", b"", 0o600, T0 + 132)
    add_dir(tf, "srv", 0o755, T0 + 160)
    add_file(tf, "srv/data", b"srv data\n", 0o644, T0 + 161)

def l3(tf):
    add_dir(tf, "opt", 0o755, T0 + 240)
    add_dir(tf, "opt/app", 0o711, T0 + 241)
    add_file(tf, "opt/app/.wh..wh..opq", b"", 0o644, T0 + 242)
    add_file(tf, "opt/app/new", b"new\n", 0o755, T0 + 243)
    add_file(tf, ".wh.srv", b"", 0o644, T0 + 260)
    add_dir(tf, "etc", 0o755, T0 + 210)
    add_file(tf, "etc/passwd", b"root:x:0:0::/root:/bin/sh\n", 0o600, T0 + 213)

def l4(tf):
    add_file(tf, "etc/conf.d/b.conf", b"b=2\n", 0o640, T0 + 310)
    add_file(tf, "var/cache/.wh.y", b"", 0o600, T0 + 311)
    add_file(tf, "opt/app/.wh..wh..opq", b"", 0o644, T0 + 312)
    add_file(tf, "opt/app/fresh", b"fresh\n", 0o644, T0 + 313)
    add_file(tf, "new/nested/file", b"nested\n", 0o600, T0 + 314)
    add_file(tf, "gone/.wh.nothing", b"", 0o644, T0 + 315)
    add_file(tf, long_dir + "/added", b"added\n", 0o644, T0 + 316)

layer("l1.tar", l1)
layer("l2.tar", l2)
layer("l3.tar", l3)
layer("l4.tar", l4)
PY

# GNU tar, given files only, writes no entries for their directories.
stage="$work/gnu"
mkdir -p "$stage/usr/bin" "$stage/srv/www"
printf 'extra\n' >"$stage/usr/bin/extra"
printf 'index\n' >"$stage/srv/www/index.html"
chmod 0755 "$stage/usr/bin/extra"
chmod 0644 "$stage/srv/www/index.html"
touch -d @1600000400 "$stage/usr/bin/extra" "$stage/srv/www/index.html"
tar --format=posix --owner=0 --group=0 --numeric-owner -C "$stage" -cf "$work/l5.tar" usr/bin/extra srv/www/index.html
printf 'inserted\n' >"$work/inserted"
touch -d @1600000500 "$work/inserted"

img="$out/img"
umoci init --layout "$img"
umoci new --image "$img:base"
umoci raw add-layer --no-history --image "$img:base" --tag single "$work/l1.tar"
umoci raw add-layer --no-history --image "$img:single" --tag two "$work/l2.tar"
umoci raw add-layer --no-history --image "$img:two" --tag multi "$work/l3.tar"
umoci raw add-layer --no-history --image "$img:single" --tag nodirs "$work/l4.tar"
umoci raw add-layer --no-history --image "$img:nodirs" --tag nodirs "$work/l5.tar"
umoci insert --no-history --image "$img:nodirs" "$work/inserted" /usr/share/inserted/deep/file
umoci insert --no-history --image "$img:nodirs" --whiteout /etc/hostname
umoci config --no-history --image "$img:multi" \
    --config.env PATH=/usr/bin --config.env MODE=test \
    --config.user 1000:100 --config.workingdir /opt/app \
    --config.entrypoint /usr/bin/tool --config.cmd --verbose \
    --config.label com.koraltine.quilmar.rtp.rtpStackSize=16384 \
    --config.label com.koraltine.quilmar.rtp=bare \
    --config.label maintainer=someone \
    --config.exposedports 80/tcp --config.exposedports 443/tcp \
    --config.volume /data --config.stopsignal SIGTERM --author "A. Author"
# The layer-less starting point and the intermediate tag are not images the tests select.
umoci rm --image "$img:base"
umoci rm --image "$img:two"
umoci gc --layout "$img"

for tag in single multi nodirs; do
    umoci raw unpack --image "$img:$tag" "$out/umoci-$tag" >/dev/null
done

skopeo copy --quiet --format v2s2 "oci:$img:multi" "oci:$out/docker:multi" >/dev/null
