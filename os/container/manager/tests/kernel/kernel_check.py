#!/usr/bin/python3
"""Checks the shape of the kernel object qmcMgrLib.o.

  kernel_check.py --object OBJ --globals LIST --provider FILE [--provider FILE ...]

- ELF64, little-endian, relocatable (ET_REL), x86-64;
- the initialiser _STI__70__qmcMgrLibInit is defined, global, and referenced from the priority-70
  part of the init array (.init_array.00070);
- the defined global symbols are exactly those listed in LIST (one name a line, '#' comments);
- every undefined symbol is defined by one of the providers (objects, archives or shared libraries:
  the other modules' kernel builds and the libraries a kernel image supplies);
- no C++ runtime is needed: no undefined mangled names, __cxa_*, __gxx_* or _Unwind_* symbols.
Prints every problem and exits 1, or prints "kernel object ok" and exits 0."""

import argparse
import re
import struct
import subprocess
import sys

INIT = "_STI__70__qmcMgrLibInit"
CXX_RUNTIME = re.compile(r"^(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast)")


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def nm_symbols(path, dynamic=False):
    """(defined, undefined) symbol name sets of an object, archive or shared library."""
    argv = ["/usr/bin/nm", "-P", "--no-sort"] + (["-D"] if dynamic else []) + [path]
    defined, undefined = set(), set()
    for line in run(*argv).splitlines():
        parts = line.split()
        if len(parts) < 2 or parts[0].endswith(":") or parts[0].endswith("]"):
            continue  # archive member headers
        name, kind = parts[0].split("@")[0], parts[1]
        if kind in ("U", "w", "v"):
            undefined.add(name)
        elif (kind.isupper() and kind != "N") or kind in ("u", "i"):
            defined.add(name)
    return defined, undefined


def elf_header_problems(path):
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        return ["not an ELF file"]
    if len(head) < 20:
        return ["truncated ELF header"]
    problems = []
    if head[4] != 2 or head[5] != 1:
        problems.append("not ELF64 little-endian")
    e_type, e_machine = struct.unpack_from("<HH", head, 16)
    if e_type != 1:
        problems.append("ELF type %d, not relocatable (1)" % e_type)
    if e_machine != 62:
        problems.append("machine %d, not x86-64 (62)" % e_machine)
    return problems


def init_array_problems(path):
    """The initialiser must be named by a relocation of the priority-70 init array section."""
    section = None
    for line in run("/usr/bin/readelf", "-rW", path).splitlines():
        m = re.match(r"^Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        if section == ".rela.init_array.00070" and INIT in line.split():
            return []
    return ["%s is not in .init_array.00070" % INIT]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--object", required=True)
    ap.add_argument("--globals", required=True)
    ap.add_argument("--provider", action="append", default=[])
    args = ap.parse_args()

    problems = elf_header_problems(args.object)
    if problems:
        return report(problems)
    problems += init_array_problems(args.object)

    defined, undefined = nm_symbols(args.object)
    with open(args.globals) as f:
        expected = {l.split("#")[0].strip() for l in f} - {""}
    for name in sorted(defined - expected):
        problems.append("unexpected global %s" % name)
    for name in sorted(expected - defined):
        problems.append("missing global %s" % name)

    provided = set()
    for p in args.provider:
        dynamic = ".so" in p.rsplit("/", 1)[-1]
        provided |= nm_symbols(p, dynamic)[0]
    for name in sorted(undefined):
        if CXX_RUNTIME.match(name):
            problems.append("needs the C++ runtime: %s" % name)
        elif name not in provided:
            problems.append("undefined %s is not on the allow-list" % name)
    return report(problems)


def report(problems):
    for p in problems:
        print(p)
    if problems:
        return 1
    print("kernel object ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
