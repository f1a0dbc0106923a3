"""Standard input and output buffers of one script engine.

Both hold at most `limit` bytes, so neither a client that does not read nor one that writes
faster than its script reads makes the server hold more.

Output collects what scripts print until the server takes it: `reserve` hands a copy of
at most `chunk` leading bytes to the server and `release` drops the ones the server could
pass on. A writer that may wait (any thread but the dispatch thread) waits for room while
the buffer is full, so a chatty script is paced by its reader; the dispatch thread empties
the buffer and so must never wait: what does not fit is refused with BlockingIOError, as a
non-blocking file refuses it.

Input holds the bytes the client wrote to the script's standard input until a script reads
them. `feed` takes every byte it is given and tells whether there is room for more; once it
said no, the server keeps further input in its stream (where the client's writes wait) until
a read makes room and `notify` asks for more.
"""

import collections
import errno
import threading


class _Buffer:
    """Bytes under a condition that waiting readers or writers sleep on."""

    def __init__(self, notify, limit):
        self._cond = threading.Condition(threading.Lock())
        self._closed = False
        self._notify = notify
        self._limit = limit

    def wake(self):
        """Lets blocked callers look at their stop condition again."""
        with self._cond:
            self._cond.notify_all()

    def close(self):
        with self._cond:
            self._closed = True
            self._clear()
            self._cond.notify_all()

    def pending(self):
        with self._cond:
            return self._size()


class OutputBuffer(_Buffer):
    """Bytes printed by scripts and not yet taken by the server.

    They are kept as a queue of pieces of at most `chunk` bytes, so taking bytes from the
    front and adding them at the back copy only the bytes concerned, never the whole buffer.
    """

    def __init__(self, notify, limit, chunk):
        super().__init__(notify, limit)
        self._chunk = chunk
        self._pieces = collections.deque()
        self._waiting = 0
        self._announced = False
        self._reserved = False

    def _clear(self):
        self._pieces.clear()
        self._waiting = 0

    def _size(self):
        return self._waiting

    def write(self, data, should_stop):
        """Appends data, waiting for room while the buffer is full.

        should_stop() is asked while waiting; when it turns true the rest is dropped and
        False is returned, so a cancelled script is never stuck on its output. With
        should_stop None the caller cannot wait: the bytes that fit are taken and
        BlockingIOError (with characters_written) reports the rest.
        """
        written = 0
        while written < len(data):
            with self._cond:
                while self._waiting >= self._limit and not self._closed:
                    if should_stop is None:
                        raise BlockingIOError(errno.EAGAIN, "script output is full: the client is not reading",
                                              written)
                    if should_stop():
                        return False
                    self._cond.wait(0.05)
                if self._closed:
                    return False
                end = min(len(data), written + self._limit - self._waiting)
                self._append(data, written, end)
                written = end
                announce = not self._announced
                self._announced = True
            # Announce outside the lock: the server answers on another thread with reserve().
            if announce:
                self._notify()
        return True

    def _append(self, data, start, end):
        if start == 0 and end == len(data) and end <= self._chunk:
            self._pieces.append(data)
        else:
            for at in range(start, end, self._chunk):
                self._pieces.append(data[at:min(end, at + self._chunk)])
        self._waiting += end - start

    def reserve(self):
        """A copy of the first waiting bytes; they stay until release() drops them."""
        with self._cond:
            self._reserved = True
            self._announced = False
            out = bytearray()
            for piece in self._pieces:
                if len(out) + len(piece) > self._chunk:
                    out += piece[:self._chunk - len(out)]
                    break
                out += piece
            return out

    def release(self, taken):
        """Drops the first `taken` bytes of the last reservation and ends it."""
        with self._cond:
            if not self._reserved:
                raise RuntimeError("set_io_unlock() without a matching get_io_lock()")
            self._reserved = False
            taken = min(taken, self._waiting)
            if taken <= 0:
                return
            self._waiting -= taken
            while taken > 0:
                piece = self._pieces[0]
                if len(piece) > taken:
                    self._pieces[0] = piece[taken:]
                    break
                self._pieces.popleft()
                taken -= len(piece)
            self._cond.notify_all()


class InputBuffer(_Buffer):
    """Bytes written to the script's standard input and not yet read."""

    def __init__(self, notify, limit):
        super().__init__(notify, limit)
        self._data = bytearray()
        self._refused = False

    def _clear(self):
        self._data.clear()

    def _size(self):
        return len(self._data)

    def feed(self, data):
        """Takes data; False once the buffer is full, True while it has room for more."""
        with self._cond:
            if self._closed:
                return True
            self._data += data
            self._cond.notify_all()
            if len(self._data) < self._limit:
                return True
            self._refused = True
            return False

    def readline(self, should_stop):
        """The next line with its newline, or None when should_stop() turned true first.

        A line as long as the whole buffer comes in pieces of that size, as from fgets.
        """
        with self._cond:
            while True:
                end = self._data.find(b"\n", 0, self._limit)
                if end < 0 and len(self._data) >= self._limit:
                    end = self._limit - 1
                if end >= 0:
                    break
                if self._closed or should_stop():
                    return None
                self._cond.wait(0.05)
            line = bytes(self._data[:end + 1])
            del self._data[:end + 1]
            resume = self._refused and len(self._data) < self._limit
            if resume:
                self._refused = False
        if resume:
            self._notify()
        return line
