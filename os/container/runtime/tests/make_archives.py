"""Writes archives of a source tree with Python's tarfile in each format, plain and gzip-compressed.

Usage: make_archives.py SOURCE_DIR OUTPUT_DIR
Produces OUTPUT_DIR/py-{ustar,gnu,pax}.tar and .tar.gz, members named relative to SOURCE_DIR.
"""
import os
import sys
import tarfile

FORMATS = {"ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT}


def members(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            path = os.path.join(root, name)
            yield path, os.path.relpath(path, src)


def main():
    src, out = sys.argv[1], sys.argv[2]
    for label, fmt in FORMATS.items():
        for suffix, mode in (("tar", "w"), ("tar.gz", "w:gz")):
            with tarfile.open(os.path.join(out, "py-%s.%s" % (label, suffix)), mode, format=fmt) as tar:
                for path, rel in members(src):
                    tar.add(path, arcname=rel, recursive=False)


if __name__ == "__main__":
    main()
