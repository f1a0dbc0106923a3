"""Stands in for brelt's built-in CTcf module when qzcl runs outside brelt.

It records what the package hands to the framework (output notices and callback answers)
and offers a Token whose wait() suspends its greenlet the way the real one does.
"""

import threading

import greenlet

_lock = threading.Lock()
notices = []
answers = []


class CacheMissError(Exception):
    pass


class NoDataError(CacheMissError):
    pass


dispatch_thread = None      # ident of the thread that plays the dispatch thread


def is_dispatch_thread():
    return threading.get_ident() == dispatch_thread


def notify_io(stream):
    with _lock:
        notices.append(stream)


def callback(cb, value):
    with _lock:
        answers.append((cb, value))


def reset():
    global dispatch_thread
    with _lock:
        notices.clear()
        answers.clear()
        dispatch_thread = None


class Token:
    """A command token whose reply is set from another thread."""

    def __init__(self):
        self.result = None
        self.error = None

    def wait(self):
        while self.result is None and self.error is None:
            greenlet.getcurrent().parent.throw(CacheMissError)
        return self.error
