#!/usr/bin/env python3
"""Writes the fuzz targets' generated seed inputs: OUT/<target>/<name>, one file per seed.

Seeds that are binary (tar archives with header checksums, gzip members, framed messages with
control bytes) are built here instead of being kept as files, so each one can be read and changed
as text. Run at configure time; rewrites OUT from scratch."""
import gzip
import io
import os
import shutil
import sys
import tarfile

EOM = b"\x03\x01"


def msg(*fields):
    """One wire message: every field ends with 0, the message with 3 1."""
    return b"".join(f.encode() + b"\0" for f in fields) + EOM


def cmd(token, service, name, *args):
    return msg("C", str(token), service, name, *args)


def hello(services='["Peer"]'):
    return msg("E", "Locator", "Hello", services)


def escape(data):
    return data.replace(b"\x03", b"\x03\x00")


# ---- wire layer and services ----

def tcf_dispatch():
    big = "A" * 20000
    return {
        "echo": cmd(1, "Test", "echo", '"hi"'),
        "blob": cmd(2, "Test", "blob", '"aGVsbG8="'),
        "blob-raw": cmd(3, "Test", "blob", "(3)abc"),
        "bad-end": cmd(4, "Test", "echo", '"x" 1'),
        "replies": msg("R", "1", "", "null") + msg("N", "2") + msg("P", "1", "{}"),
        "events": msg("E", "Locator", "peerAdded", "{}") + msg("F", "30"),
        "unknown": cmd(5, "Nope", "x") + msg("Z"),
        "pipelined": b"".join(cmd(i, "Test", "echo", '"%d"' % i) for i in range(20)),
        "big": cmd(6, "Test", "echo", '"%s"' % big) + cmd(7, "Test", "blob", '"%s"' % ("QUFB" * 5000)),
        "escaped": escape(cmd(8, "Test", "echo", '"a\x03b"')) + b"\x03\x02",
    }


def tcf_services():
    s0, s1 = '"PYQZVS0"', '"PYQZVS1"'
    streams = (cmd(1, "Diagnostics", "createTestStreams", "10", "10")
               + cmd(2, "Streams", "connect", s0) + cmd(3, "Streams", "write", s0, "3", '"YWJj"')
               + cmd(4, "Streams", "eos", s0) + cmd(5, "Streams", "connect", s1)
               + cmd(6, "Streams", "read", s1, "100"))
    pending = (cmd(1, "Diagnostics", "createTestStreams", "4", "4")
               + cmd(2, "Streams", "connect", s0) + cmd(3, "Streams", "connect", s1)
               + cmd(4, "Streams", "read", s1, "2") + cmd(5, "Streams", "read", s1, "2")
               + b"".join(cmd(10 + i, "Streams", "write", s0, "6", '"YWJjZGVm"') for i in range(4))
               + cmd(20, "Streams", "disconnect", s0) + cmd(21, "Diagnostics", "disposeTestStream", s1)
               + cmd(22, "Streams", "disconnect", s1))
    subscribed = (cmd(1, "Streams", "subscribe", '"Diagnostics"')
                  + cmd(2, "Diagnostics", "createTestStreams", "8", "8")
                  + cmd(3, "Streams", "read", s1, "4") + cmd(4, "Streams", "unsubscribe", '"Diagnostics"')
                  + cmd(5, "Diagnostics", "disposeTestStream", s0)
                  + cmd(6, "Diagnostics", "disposeTestStream", s1))
    diagnostics = (cmd(1, "Diagnostics", "echo", '"x"') + cmd(2, "Diagnostics", "echoFP", "1.5e3")
                   + cmd(3, "Diagnostics", "echoINT", "0", "-5") + cmd(4, "Diagnostics", "echoINT", "3",
                                                                      "18446744073709551615")
                   + cmd(5, "Diagnostics", "echoERR", '{"Code":2,"Format":"x{0}","Params":[1]}')
                   + cmd(6, "Diagnostics", "getTestList") + cmd(7, "Diagnostics", "runTest", '"RCBP1"')
                   + cmd(8, "Diagnostics", "cancelTest", '"T1"') + cmd(9, "Diagnostics", "getSymbol", '"P1"',
                                                                      '"tcf_test_func0"'))
    large = (cmd(1, "Diagnostics", "createTestStreams", "70000", "70000") + cmd(2, "Streams", "connect", s0)
             + cmd(3, "Streams", "write", s0, "30000", '"%s"' % ("QUFB" * 10000)))
    return {"streams": streams, "pending": pending, "subscribed": subscribed,
            "diagnostics": diagnostics, "large": large}


# ---- container images ----

def tar_bytes(members, fmt=tarfile.GNU_FORMAT):
    """A tar archive of (name, type, data, extra) members; extra sets TarInfo fields."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tar:
        for name, kind, data, extra in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mtime = 1600000000
            info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            for k, v in extra.items():
                setattr(info, k, v)
            if kind == tarfile.REGTYPE:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)
    # Keep the two end blocks but not the padding to a whole record: small seeds mutate faster.
    data = out.getvalue().rstrip(b"\0")
    return data + b"\0" * ((512 - len(data) % 512) % 512 + 1024)


def runtime_tar_archives():
    d, f, s, h = tarfile.DIRTYPE, tarfile.REGTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE
    long_name = "d/" + "n" * 150 + "/file"
    return {
        "plain": tar_bytes([("etc", d, b"", {}), ("etc/f", f, b"hello\n", {}),
                            ("etc/l", s, b"", {"linkname": "f"}), ("etc/h", h, b"", {"linkname": "etc/f"})]),
        "gnu-long": tar_bytes([(long_name, f, b"x", {}),
                               ("d/link", s, b"", {"linkname": "l" * 120})]),
        "pax": tar_bytes([("p/" + "q" * 120, f, b"pax", {"pax_headers": {"path": "p/renamed", "mtime": "1.5"}}),
                          ("p/big-ids", f, b"z", {"uid": 9999999, "gid": 9999999})], tarfile.PAX_FORMAT),
        "base256": tar_bytes([("n/big-ids", f, b"y", {"uid": 0o10000000, "gid": 0o10000000})]),
        "whiteouts": tar_bytes([("w", d, b"", {}), ("w/a", f, b"a", {}), ("w/.wh.a", f, b"", {}),
                                ("w/.wh..wh..opq", f, b"", {})]),
        "replace": tar_bytes([("r", f, b"file", {}), ("r", d, b"", {}), ("r/x", f, b"x", {}),
                              ("r", f, b"again", {}), ("s", s, b"", {"linkname": "r"}), ("s", f, b"", {})]),
        "escape": tar_bytes([("../up", f, b"x", {}), ("a/../../up", f, b"x", {}),
                             ("l", s, b"", {"linkname": "/"}), ("l/x", f, b"x", {}), ("/abs", f, b"x", {})]),
        "devices": tar_bytes([("fifo", tarfile.FIFOTYPE, b"", {}), ("chr", tarfile.CHRTYPE, b"", {})]),
    }


def runtime_tar():
    # The harness reads its options from the first byte: whiteout handling (bits 0-1), blocking
    # factor (2-4), missing parents made (5), end after a member's data allowed (6).
    seeds = {}
    for name, data in runtime_tar_archives().items():
        seeds[name] = b"\x00" + data
        seeds[name + "-wh1"] = b"\x01" + data
        seeds[name + "-wh2-parents"] = b"\x22" + data
        seeds[name + "-wh3-eof"] = b"\x43" + data
    seeds["plain-gz"] = b"\x00" + gzip.compress(runtime_tar_archives()["plain"], mtime=0)
    return seeds


def runtime_gzip():
    tars = runtime_tar_archives()
    return {
        "pax": gzip.compress(tars["pax"], mtime=0),
        "two-members": gzip.compress(b"first\n", mtime=0) + gzip.compress(b"second\n", mtime=0),
        "empty": gzip.compress(b"", mtime=0),
    }


def runtime_layout():
    """Parts: index.json, manifest, image configuration, layers ("@LAYER2@" starts the second; an
    empty layer is the harness's built-in one). An odd index length asks for a flattened unpack."""
    oci = "application/vnd.oci.image."
    index = ('{"schemaVersion":2,"manifests":[{"mediaType":"%smanifest.v1+json","digest":"@M@","size":@MS@,'
             '"annotations":{"org.opencontainers.image.ref.name":"latest"},'
             '"platform":{"os":"quilmar","architecture":"amd64"}}]}' % oci)
    def manifest(layers):
        return ('{"schemaVersion":2,"config":{"mediaType":"%sconfig.v1+json","digest":"@C@","size":@CS@},'
                '"layers":[%s]}' % (oci, ",".join('{"mediaType":"%slayer.v1.tar","digest":"@%s@","size":@%sS@}'
                                                   % (oci, l, l) for l in layers)))
    def config(diff_ids):
        return ('{"architecture":"amd64","os":"quilmar","config":{"Cmd":["/bin/app"]},'
                '"rootfs":{"type":"layers","diff_ids":[%s]}}' % ",".join('"sha256:@%s@"' % d for d in diff_ids))
    def layouts(index_doc, manifest_doc, config_doc, layers=b""):
        both = (index_doc, manifest_doc, config_doc)
        odd = len(index_doc) % 2 == 1
        flip = index_doc + " "
        layered, flat = (flip, index_doc) if odd else (index_doc, flip)
        return {"layered": b"\0".join(p.encode() for p in (layered,) + both[1:]) + b"\0" + layers,
                "flat": b"\0".join(p.encode() for p in (flat,) + both[1:]) + b"\0" + layers}
    d, f, s, h = tarfile.DIRTYPE, tarfile.REGTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE
    lower = tar_bytes([("usr", d, b"", {"mode": 0o555}), ("usr/bin", d, b"", {}), ("usr/bin/app", f, b"app", {}),
                       ("usr/lib", s, b"", {"linkname": "bin"}), ("usr/bin/hard", h, b"", {"linkname": "usr/bin/app"}),
                       ("var", d, b"", {}), ("var/keep", f, b"k", {}), ("var/drop", f, b"d", {})])
    upper = tar_bytes([("var/.wh.drop", f, b"", {}), ("usr/bin/.wh..wh..opq", f, b"", {}),
                       ("usr/bin/app", f, b"new app", {}), ("var/keep", d, b"", {}), ("opt", d, b"", {"mode": 0o700})])
    root_opaque = tar_bytes([(".wh..wh..opq", f, b"", {}), ("only", f, b"o", {})])
    two = (manifest(["L", "L2"]), config(["D", "D2"]))
    seeds = {}
    for name, (m, c, layers) in {
        "built-in-two": two + (b"",),
        "tar-two": two + (lower + b"@LAYER2@" + upper,),
        "root-opaque": two + (lower + b"@LAYER2@" + root_opaque,),
        "same-layer-twice": (manifest(["L", "L"]), config(["D", "D"]), b""),
        "built-in-one": (manifest(["L"]), config(["D"]), b""),
    }.items():
        for kind, data in layouts(index, m, c, layers).items():
            seeds[name + "-" + kind] = data
    return seeds


# ---- registry documents ----

def manager_manifest():
    """Parts: first document, the manifest a list points to, configuration, layers."""
    oci = "application/vnd.oci.image."
    def manifest(layers):
        return ('{"schemaVersion":2,"mediaType":"%smanifest.v1+json","config":{"mediaType":"%sconfig.v1+json",'
                '"digest":"@C@","size":@CS@},"layers":[%s]}'
                % (oci, oci, ",".join('{"mediaType":"%slayer.v1.tar+gzip","digest":"@%s@","size":@%sS@}'
                                      % (oci, l, l) for l in layers)))
    config = '{"architecture":"amd64","os":"quilmar","rootfs":{"type":"layers","diff_ids":["sha256:@L@"]}}'
    listing = ('{"schemaVersion":2,"mediaType":"%sindex.v1+json","manifests":['
               '{"mediaType":"%smanifest.v1+json","digest":"sha256:' + "0" * 64 + '","size":1,'
               '"platform":{"os":"other","architecture":"arm64"}},'
               '{"mediaType":"%smanifest.v1+json","digest":"@M@","size":@MS@,'
               '"platform":{"os":"quilmar","architecture":"amd64"}}]}') % (oci, oci, oci)
    layer = "layer bytes: the pull checks them, it does not open them"  # no NUL: it ends a part
    def join(*parts):
        return b"\0".join(p if isinstance(p, bytes) else p.encode() for p in parts)
    return {
        "list": join(listing, manifest(["L", "L2"]), config, layer, b"second layer"),
        "manifest": join(manifest(["L"]), "", config, layer),
        "three-layers": join(manifest(["L", "L2", "L3"]), "", config, "a", "b", "c"),
        "wrong-size": join(manifest(["L"]).replace("@LS@", "1"), "", config, "longer than one byte"),
        "unknown-digest": join(manifest(["L"]).replace("@L@", "sha256:" + "1" * 64), "", config, "x"),
        "digest": join("sha256:" + "a" * 64),
    }


def manager_registry():
    """First byte: bit 0 tags query, bit 1 secure, bits 2-7 output size (0: 8 KiB); then responses."""
    def resp(code, headers="", body=""):
        return "%d\r\n%s\r\n\r\n%s" % (code, headers, body)
    challenge = resp(401, 'www-authenticate: Bearer realm="https://auth.example/token",'
                          'service="registry.example",scope="repository:team/app:pull"')
    token = resp(200, "content-type: application/json", '{"token":"abc.def-ghi","expires_in":300}')
    index = resp(200, "content-type: application/vnd.oci.image.index.v1+json",
                 '{"schemaVersion":2,"manifests":[{"digest":"sha256:' + "0" * 64 + '","size":1,'
                 '"platform":{"os":"quilmar","architecture":"amd64"}}]}')
    tags = resp(200, "content-type: application/json", '{"name":"team/app","tags":["1","latest"]}')
    def script(flags, *responses):
        return bytes([flags]) + "\0".join(responses).encode()
    return {
        "list-open": script(0, resp(200), index),
        "list-token": script(2, challenge, token, resp(200), index),
        "tags-token": script(3, challenge, token, resp(200), tags),
        "tags-small-buffer": script(1 | (8 << 2), resp(200), tags),
        "not-a-list": script(0, resp(200), resp(200, "content-type: application/json", "{}")),
        "basic": script(1, resp(401, 'www-authenticate: Basic realm="r"')),
        "token-refused": script(1, challenge, resp(401)),
        "bad-token": script(1, challenge, resp(200, "", '{"token":"a b\\r\\nX: y"}')),
        "http-realm-secure": script(3, resp(401, 'www-authenticate: Bearer realm="http://auth.example/t",service="s"')),
        "not-found": script(1, resp(200), resp(404, "", "{}")),
    }


def tcf_locator_proxy():
    """Scripts of steps cut at 0xFF: the first byte names the step (see the harness), the rest is
    its payload. The peers P1 (reachable), P2 (refused), P3 (hidden) and P4 (unknown transport)
    are listed at the start of every input."""
    def script(*steps):
        return b"\xff".join(op.encode() + (p if isinstance(p, bytes) else p.encode()) for op, p in steps)
    connect = [("c", cmd(1, "Locator", "redirect", '"P1"')), ("k", ""), ("h", "")]
    read = cmd(2, "FileSystem", "read", '"h1"', "0", "64")
    write = cmd(3, "FileSystem", "write", '"h1"', "0", '"%s"' % ("QUJD" * 20))
    return {
        "locator": script(("c", cmd(1, "Locator", "sync") + cmd(2, "Locator", "getAgentID")
                           + cmd(3, "Locator", "getPeers") + cmd(4, "Locator", "redirect", '"nobody"')),
                          ("c", cmd(5, "Locator", "redirect", '"P4"')), ("c", cmd(6, "Locator", "redirect", '"P2"')),
                          ("k", ""), ("c", cmd(7, "Locator", "redirect", '{"TransportName":"UNIX","ID":"u"}')),
                          ("c", cmd(8, "Locator", "redirect", "5")), ("c", cmd(9, "Locator", "sync", "1"))),
        "peer-events": script(("p", "MEM:h:9;ID=P9"), ("p", "MEM:h:9;ID=P9"), ("p", "MEM:h:10;ID=P9"),
                              ("p", "TCP:h:11;ID=P8;Hidden=1"), ("c", cmd(1, "Locator", "getPeers")), ("r", "")),
        "redirect-id": script(*connect, ("c", cmd(2, "Memory", "get", '"ctx"', "16")), ("a", "0"),
                              ("t", msg("E", "Memory", "memoryChanged", '"ctx"', "[]")),
                              ("t", cmd(5, "Host", "ask", '"q"')), ("c", msg("R", "R5", "", "null")),
                              ("c", msg("E", "Host", "told", "1"))),
        "redirect-object": script(("c", cmd(1, "Locator", "redirect", '{"ID":"X","TransportName":"MEM","Host":"h",'
                                            '"Host":"h2","Port":"1"}')), ("k", ""),
                                  ("h", '["ZeroCopy","Memory"]'), ("c", cmd(2, "Locator", "getPeers")),
                                  ("a", b"0[]\0")),
        "proxy-redirect": script(*connect, ("c", cmd(3, "Locator", "redirect", '"Q"')), ("a", "0"),
                                 ("c", cmd(4, "Registers", "getChildren", "null")), ("a", "2"),
                                 ("c", cmd(5, "Locator", "redirect", '{"TransportName":"TCP","Port":"2"}')),
                                 ("a", "1"), ("c", cmd(6, "Locator", "redirect", '"P3"')), ("a", "6")),
        "filters": script(("f", "tr3,C,FileSystem,read"), ("f", "t4"), ("f", "o,E"), ("f", "i,C,Memory"),
                          ("f", "tr,x"), *connect, ("c", read + write), ("a", b"0\"" + b"A" * 40 + b"\"\0"),
                          ("c", cmd(4, "Memory", "get")), ("a", "4"), ("t", msg("E", "Run", "stopped", "{}"))),
        "close-while-connecting": script(("c", cmd(1, "Locator", "redirect", '"P1"')), ("e", ""), ("k", "")),
        "target-closes": script(*connect, ("c", cmd(2, "Memory", "get")), ("x", "")),
        "client-closes": script(*connect, ("c", cmd(3, "Locator", "redirect", '"Q"')), ("e", "")),
        "bad-token": script(*connect, ("t", msg("R", "7", "", "null"))),
        "unterminated": script(*connect, ("t", b"E\0Memory\0changed\0\x03\x02")),
        "log-off-zero-copy": script(("l", ""), ("n", '["ZeroCopy"]'), ("c", cmd(1, "Locator", "redirect", '"P1"')),
                                    ("k", ""), ("h", '["ZeroCopy","Memory"]'),
                                    ("c", cmd(2, "Memory", "set", '"%s"' % ("x" * 600))),
                                    ("a", b'0"' + b"y" * 600 + b'"\0')),
        "observed-forward": script(("w", ""), *connect, ("t", msg("E", "Memory", "changed", "1")),
                                   ("c", cmd(2, "Memory", "get")), ("a", "0")),
        "two-clients": script(*connect, ("n", ""), *connect, ("c", cmd(2, "Memory", "get")), ("a", "0")),
        "escapes": script(*connect, ("c", escape(cmd(2, "Memory", "set", '"\x01\x03\x7f\xc3\xa9"')) + b"\x03\x02")),
        "early-commands": script(("c", cmd(1, "Locator", "redirect", '"P1"')), ("k", ""),
                                 ("c", cmd(2, "Memory", "get") + msg("E", "Host", "early")), ("h", "[1]")),
    }


def tcf_pipe_handover():
    """What the server sends on the well-known connection; @P@ names the harness's listener."""
    return {"private": b"@P@\0", "unterminated": b"@P@", "unknown": b"nobody-listens-here\0",
            "trailing": b"@P@\0more", "long": b"n" * 300 + b"\0", "empty": b"\0"}


TARGETS = {
    "tcf_locator_proxy": tcf_locator_proxy,
    "tcf_pipe_handover": tcf_pipe_handover,
    "manager_registry": manager_registry,
    "manager_manifest": manager_manifest,
    "tcf_dispatch": tcf_dispatch,
    "tcf_services": tcf_services,
    "runtime_tar": runtime_tar,
    "runtime_gzip": runtime_gzip,
    "runtime_layout": runtime_layout,
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUTPUT_DIR")
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    for target, make in TARGETS.items():
        os.makedirs(os.path.join(out, target))
        for name, data in make().items():
            with open(os.path.join(out, target, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
