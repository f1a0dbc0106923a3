"""A scripted TCF agent for tests: what a real brelt never sends, on demand.

Listens on a free port of 127.0.0.1, prints "PORT <n>" and serves every connection with the
Hello ["Fake"] and these commands of service "Fake":
  emit     sends the event "Fake" "burst" whose body holds 0xFF and 0x03 bytes, then replies
  fail     replies with an error object
  slow     replies after the number of milliseconds given as its argument
  echo     replies with its arguments as they came
Any other command gets an "N" reply. The agent ends by itself after a while or when its
standard input closes.
"""

import socket
import sys
import threading
import time

LIFETIME = 300
EOM = b"\x03\x01"
EVENT_BODY = b'"x"\x00' + bytes([0xFF, 0x03, 0x01, 0x80]) + b"\x00"


def escape(data):
    return data.replace(b"\x03", b"\x03\x00")


def message(*fields, body=b""):
    return escape(b"".join(f + b"\x00" for f in fields) + body) + EOM


def read_messages(sock):
    buf = bytearray()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return
        buf += chunk
        while True:
            i = 0
            out = bytearray()
            done = False
            while i < len(buf):
                b = buf[i]
                if b == 3 and i + 1 < len(buf):
                    code = buf[i + 1]
                    i += 2
                    if code == 0:
                        out.append(3)
                        continue
                    done = True
                    break
                if b == 3:
                    break
                out.append(b)
                i += 1
            if not done:
                break
            del buf[:i]
            yield bytes(out)


def serve(sock):
    lock = threading.Lock()

    def send(data):
        with lock:
            sock.sendall(data)

    send(message(b"E", b"Locator", b"Hello", body=b'["Fake"]\x00'))
    for body in read_messages(sock):
        parts = body.split(b"\x00")
        if parts[0] != b"C" or len(parts) < 4:
            continue
        token, service, name, args = parts[1], parts[2], parts[3], b"\x00".join(parts[4:])
        if service != b"Fake":
            send(message(b"N", token))
        elif name == b"emit":
            send(message(b"E", b"Fake", b"burst", body=EVENT_BODY))
            send(message(b"R", token, b""))
        elif name == b"fail":
            send(message(b"R", token, b'{"Code":3,"Format":"fake failure"}'))
        elif name == b"slow":
            delay = int(parts[4] or b"0") / 1000.0
            threading.Timer(delay, send, [message(b"R", token, b"", b'"slow"')]).start()
        elif name == b"echo":
            send(message(b"R", token, b"", body=args))
        else:
            send(message(b"N", token))


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    print("PORT %d" % server.getsockname()[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.close()), daemon=True).start()
    deadline = time.monotonic() + LIFETIME
    server.settimeout(1.0)
    while time.monotonic() < deadline:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        threading.Thread(target=lambda c=conn: _guarded(serve, c), daemon=True).start()


def _guarded(fn, conn):
    try:
        fn(conn)
    except OSError:
        pass
    finally:
        conn.close()


if __name__ == "__main__":
    main()
