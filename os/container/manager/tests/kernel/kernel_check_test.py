#!/usr/bin/python3
"""Shows that kernel_check.py refuses what it must refuse.

  kernel_check_test.py --checker kernel_check.py --object qmcMgrLib.o --globals LIST
                       --cc CC --cxx CXX --ld LD --objcopy OBJCOPY --provider FILE [--provider FILE ...]

Builds small doctored objects in a temporary directory - the real object with something added or
changed by `ld -r` or objcopy, and a stub object generated from LIST - runs the checker on each and
compares its whole output and exit status with the table below. Refusals must name the fault on
their own lines, with nothing on standard error (no traceback)."""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

INIT = "_STI__70__qmcMgrLibInit"
NOT_IN_INIT_ARRAY = INIT + " is not in .init_array.00070"

# Small sources linked into or beside the real object. The C++ ones are compiled the way the kernel
# build compiles the core (no exceptions, no RTTI, no PIC) and still need the C++ runtime.
SOURCES = {
    "stray.c": "int qmcMgrStray(void) { return 1; }\n",
    "outside.c": ("extern int qmcMgrNowhere(void);\n"
                  "__attribute__((used)) static int callOutside(void) { return qmcMgrNowhere(); }\n"),
    "new.cpp": ("struct Box { int v; };\n"
                "__attribute__((used)) static Box *grab() { return new Box{1}; }\n"),
    "guard.cpp": ("extern \"C\" int qmcMgrSlow(void);\n"
                  "__attribute__((used)) static int once() { static int v = qmcMgrSlow(); return v; }\n"),
}
CXX_FLAGS = ["-fno-exceptions", "-fno-rtti", "-fno-pic"]


class Builder:
    """Makes the objects of the table in one directory."""

    def __init__(self, args, tmp):
        self.a, self.tmp = args, tmp
        with open(args.globals) as f:
            self.globals = [n for n in (l.split("#")[0].strip() for l in f) if n]

    def path(self, name):
        return os.path.join(self.tmp, name)

    def run(self, *argv):
        subprocess.run(argv, check=True, capture_output=True, text=True)

    def compile(self, source):
        src, obj = self.path(source), self.path(source + ".o")
        with open(src, "w") as f:
            f.write(SOURCES[source])
        cxx = source.endswith(".cpp")
        self.run(self.a.cxx if cxx else self.a.cc, "-c", "-O0", *(CXX_FLAGS if cxx else []), src,
                 "-o", obj)
        return obj

    def real_with(self, name, source):
        """The real object and one small object, linked into one relocatable object."""
        out = self.path(name)
        self.run(self.a.ld, "-r", "-o", out, self.a.object, self.compile(source))
        return out

    def real_objcopy(self, name, *options):
        out = self.path(name)
        self.run(self.a.objcopy, *options, self.a.object, out)
        return out

    def stub(self, name, section=".init_array.00070", target=INIT, extra=()):
        """An object defining every expected global as an empty function; `section` (None for none)
        holds a pointer to `target`. With the defaults the checker must accept it."""
        lines = ["void %s(void) {}" % g for g in self.globals]
        if target != INIT:
            lines.append("static void %s(void) {}" % target)
        if section:
            lines.append('__attribute__((section("%s"), used)) static void (*const entry)(void) = %s;'
                         % (section, target))
        src, out = self.path(name + ".c"), self.path(name)
        with open(src, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.run(self.a.cc, "-c", "-O0", *extra, src, "-o", out)
        return out

    def shared_stub(self, name):
        out = self.path(name)
        self.run(self.a.cc, "-shared", "-fPIC", "-nostdlib", "-o", out, self.stub(name + ".o", extra=["-fPIC"]))
        return out

    def raw(self, name, data):
        out = self.path(name)
        with open(out, "wb") as f:
            f.write(data)
        return out


# (case, how its object is made, expected exit status, expected output lines)
CASES = [
    ("the real object", lambda b: b.a.object, 0, ["kernel object ok"]),
    ("a stub with the expected globals and initialiser", lambda b: b.stub("stub.o"), 0, ["kernel object ok"]),
    # Symbols
    ("an extra defined global", lambda b: b.real_with("stray.o", "stray.c"), 1,
     ["unexpected global qmcMgrStray"]),
    ("an expected global made local", lambda b: b.real_objcopy("local.o", "-L", "qmcMgrEnable"), 1,
     ["missing global qmcMgrEnable"]),
    ("an undefined symbol nobody provides", lambda b: b.real_with("outside.o", "outside.c"), 1,
     ["undefined qmcMgrNowhere is not on the allow-list"]),
    ("operator new", lambda b: b.real_with("new.o", "new.cpp"), 1, ["needs the C++ runtime: _Znwm"]),
    ("a guarded local static", lambda b: b.real_with("guard.o", "guard.cpp"), 1,
     ["needs the C++ runtime: __cxa_guard_acquire", "needs the C++ runtime: __cxa_guard_release",
      "undefined qmcMgrSlow is not on the allow-list"]),
    # The priority-70 initialiser
    ("the initialiser at another priority",
     lambda b: b.real_objcopy("prio71.o", "--rename-section", ".init_array.00070=.init_array.00071"), 1,
     [NOT_IN_INIT_ARRAY]),
    ("no init array", lambda b: b.stub("noinit.o", section=None), 1, [NOT_IN_INIT_ARRAY]),
    ("the initialiser in the unprioritised init array", lambda b: b.stub("plain.o", section=".init_array"), 1,
     [NOT_IN_INIT_ARRAY]),
    ("another function at priority 70", lambda b: b.stub("other.o", target="otherInit"), 1, [NOT_IN_INIT_ARRAY]),
    # Not an ELF64 x86-64 relocatable object
    ("a shared object", lambda b: b.shared_stub("stub.so"), 1, ["ELF type 3, not relocatable (1)"]),
    ("a 32-bit object", lambda b: b.stub("stub32.o", extra=["-m32"]), 1,
     ["not ELF64 little-endian", "machine 3, not x86-64 (62)"]),
    ("a text file", lambda b: b.raw("text.o", b"INPUT(qmcMgrLib.o)\n"), 1, ["not an ELF file"]),
    ("a truncated ELF header", lambda b: b.raw("short.o", b"\x7fELF\x02\x01\x01"), 1, ["truncated ELF header"]),
    ("an empty file", lambda b: b.raw("empty.o", b""), 1, ["not an ELF file"]),
]


def check(args, obj):
    argv = ["/usr/bin/python3", args.checker, "--object", obj, "--globals", args.globals]
    for p in args.provider:
        argv += ["--provider", p]
    return subprocess.run(argv, capture_output=True, text=True)


def main():
    ap = argparse.ArgumentParser()
    for option in ("checker", "object", "globals", "cc", "cxx", "ld", "objcopy"):
        ap.add_argument("--" + option, required=True)
    ap.add_argument("--provider", action="append", default=[])
    args = ap.parse_args()

    failures = 0
    with tempfile.TemporaryDirectory(prefix="kernel_check_test.") as tmp:
        builder = Builder(args, tmp)
        objects = [make(builder) for _, make, _, _ in CASES]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda obj: check(args, obj), objects))
    for (name, _, status, lines), r in zip(CASES, results):
        got = r.stdout.splitlines()
        if r.returncode == status and got == lines and r.stderr == "":
            print("ok    %s" % name)
            continue
        failures += 1
        print("FAIL  %s: exit %d (want %d)\n  output: %s\n  wanted: %s\n  stderr: %s"
              % (name, r.returncode, status, got, lines, r.stderr.strip()))
    print("%d of %d cases failed" % (failures, len(CASES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
