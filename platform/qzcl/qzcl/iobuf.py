"""Standard input and output buffers of one script engine.

Output collects what scripts print until the server takes it: `reserve` hands a copy of
the waiting bytes to the server and `release` drops the leading bytes the server could
pass on. A writer that finds more than `limit` bytes waiting blocks until the server has
taken some, so a chatty script is paced by its reader instead of growing without bound.
Input holds the bytes the client wrote to the script's standard input until a script
reads them.
"""

import threading


class _Buffer:
    """Bytes under a condition that waiting readers or writers sleep on."""

    def __init__(self):
        self._cond = threading.Condition(threading.Lock())
        self._data = bytearray()
        self._closed = False

    def wake(self):
        """Lets blocked callers look at their stop condition again."""
        with self._cond:
            self._cond.notify_all()

    def close(self):
        with self._cond:
            self._closed = True
            self._data.clear()
            self._cond.notify_all()


class OutputBuffer(_Buffer):
    """Bytes printed by scripts and not yet taken by the server."""

    def __init__(self, notify, limit):
        super().__init__()
        self._limit = limit
        self._notify = notify
        self._announced = False
        self._reserved = False

    def write(self, data, should_stop):
        """Appends data, waiting for room while the buffer is full.

        should_stop() is asked while waiting; when it turns true the bytes are dropped
        and False is returned, so a cancelled script is never stuck on its output. With
        should_stop None the bytes are taken at once whatever is waiting.
        """
        if not data:
            return True
        with self._cond:
            while should_stop is not None and len(self._data) >= self._limit and not self._closed:
                if should_stop():
                    return False
                self._cond.wait(0.05)
            if self._closed:
                return False
            self._data += data
            announce = not self._announced
            self._announced = True
        # Announce outside the lock: the server answers on another thread with reserve().
        if announce:
            self._notify()
        return True

    def reserve(self):
        """A copy of every waiting byte; the bytes stay until release() drops them."""
        with self._cond:
            self._reserved = True
            self._announced = False
            return bytearray(self._data)

    def release(self, taken):
        """Drops the first `taken` bytes of the last reservation and ends it."""
        with self._cond:
            if not self._reserved:
                raise RuntimeError("set_io_unlock() without a matching get_io_lock()")
            self._reserved = False
            del self._data[:max(0, taken)]
            self._cond.notify_all()

    def pending(self):
        with self._cond:
            return len(self._data)


class InputBuffer(_Buffer):
    """Bytes written to the script's standard input and not yet read."""

    def feed(self, data):
        with self._cond:
            if self._closed:
                return
            self._data += data
            self._cond.notify_all()

    def readline(self, should_stop):
        """The next line with its newline, or None when should_stop() turned true first."""
        with self._cond:
            while True:
                end = self._data.find(b"\n")
                if end >= 0:
                    line = bytes(self._data[:end + 1])
                    del self._data[:end + 1]
                    return line
                if self._closed or should_stop():
                    return None
                self._cond.wait(0.05)
