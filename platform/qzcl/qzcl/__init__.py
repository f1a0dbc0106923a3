"""qzcl: the script engine that brelt's ZEDIRavuro service drives.

brelt imports this package once per client sub-interpreter and calls the module-level
functions below, some on its dispatch thread and some on the client's interpreter thread,
so every function is safe to call from any thread. Values handed back are only the types
brelt converts (None, str, bool, int, dict, list, tuple) and, for output, bytearrays.

Test switches make an entry point raise or return a value of the wrong type, so the
server's handling of a misbehaving package can be exercised: set_test_switch() from a
test or a script, or OKAP_QZCL_TEST_SWITCHES="entry=action[*times],..." in the environment
(action "raise" or "wrongtype") for failures needed before any script can run.
"""

import functools
import os
import sys
import threading

import CTcf

from .engine import Engine

__version__ = "1.0"

_STREAM = "stdout"
_WRONG_TYPE = 1.5          # a float: no entry point may return one

_engine = None
_engine_lock = threading.Lock()
_switches = {}
_switch_lock = threading.Lock()


def set_test_switch(entry, action, value=None, times=None):
    """Makes `entry` raise `value` (an exception; RuntimeError when None) or return `value`.

    action is "raise" or "return"; times limits how many calls the switch affects.
    """
    if entry not in _ENTRY_POINTS:
        raise ValueError("no entry point named %r" % (entry,))
    if action not in ("raise", "return"):
        raise ValueError("unknown test switch action %r" % (action,))
    with _switch_lock:
        _switches[entry] = [action, value, times]


def clear_test_switches():
    with _switch_lock:
        _switches.clear()


def _load_switches_from_environment():
    for item in filter(None, os.environ.get("OKAP_QZCL_TEST_SWITCHES", "").split(",")):
        entry, _, rest = item.partition("=")
        action, _, times = rest.partition("*")
        value = _WRONG_TYPE if action == "wrongtype" else None
        set_test_switch(entry.strip(), "return" if action == "wrongtype" else action,
                        value, int(times) if times else None)


def _take_switch(entry):
    with _switch_lock:
        switch = _switches.get(entry)
        if switch is None:
            return None
        if switch[2] is not None:
            switch[2] -= 1
            if switch[2] <= 0:
                del _switches[entry]
        return switch[0], switch[1]


def _switchable(function):
    @functools.wraps(function)
    def entry(*args, **kwargs):
        switch = _take_switch(function.__name__)
        if switch is None:
            return function(*args, **kwargs)
        action, value = switch
        if action == "return":
            return value
        if isinstance(value, BaseException):
            raise value
        raise RuntimeError("qzcl test switch: %s fails" % function.__name__)
    return entry


def _current():
    engine = _engine
    if engine is None:
        raise RuntimeError("qzcl.initialize() has not been called")
    return engine


def _text_or_none(value, what):
    if value is not None and not isinstance(value, str):
        raise TypeError("%s must be a str or None" % what)
    return value


@_switchable
def initialize(peer_name):
    """Starts this client's engine; peer_name names the target the client is joined to."""
    global _engine
    _text_or_none(peer_name, "the peer name")
    with _engine_lock:
        old, _engine = _engine, Engine(peer_name, CTcf)
    if old is not None:
        old.close()


@_switchable
def run_scriptlet(context, lines, marker, run_id):
    """Runs the script lines; returns {"State": ..., "Error": {"Code", "Format"}?}.

    run_id has no default: brelt passes the RunID (None when the run has none) only to a
    parameter that a caller must fill.
    """
    if context is not None:
        if not isinstance(context, tuple) or len(context) != 3:
            raise TypeError("the context must be None or a (ContextID, ParentID, Service) tuple")
        for item in context:
            _text_or_none(item, "a context member")
    if not isinstance(lines, list) or not all(isinstance(line, str) for line in lines):
        raise TypeError("the script must be a list of str")
    if marker is not None and (isinstance(marker, bool) or not isinstance(marker, int)):
        raise TypeError("the end marker must be an int or None")
    _text_or_none(run_id, "the RunID")
    return _current().run(context, lines, marker, run_id)


@_switchable
def completion(source, kind, cursor, limit):
    """Completes the word that ends at `cursor` in `source`.

    kind "" completes names and attributes of the script namespace, "keyword" Python
    keywords; limit > 0 caps the number of matches. Returns {"Start": ..., "Matches": [...]}.
    """
    if not isinstance(source, str) or not isinstance(kind, str):
        raise TypeError("completion() takes a str source and a str kind")
    return _current().complete(source, kind, int(cursor), int(limit))


@_switchable
def cancel(callback, run_id):
    """Stops the run named run_id (the running one when None).

    The answer goes through CTcf.callback(callback, answer) exactly once, on whatever
    thread learns it: True when the run was stopped or will not start.
    """
    _text_or_none(run_id, "the RunID")
    _current().cancel(callback, run_id)


@_switchable
def get_state():
    return _current().state()


@_switchable
def get_properties():
    engine = _current()
    return {"Name": "qzcl", "Version": __version__, "Language": "Python",
            "LanguageVersion": "%d.%d.%d" % sys.version_info[:3], "Peer": engine.peer_name}


@_switchable
def get_capabilities():
    _current()
    return {"Completion": True, "Cancel": True, "StdIn": True, "StdOut": True, "StdErr": False,
            "Context": True, "MarkerEOS": True}


@_switchable
def compare_state(new_state, cached_state):
    return bool(new_state == cached_state)


@_switchable
def cleanup():
    """Ends this client's engine: a running script is cancelled, buffers are dropped."""
    global _engine
    with _engine_lock:
        old, _engine = _engine, None
    if old is not None:
        old.close()


@_switchable
def set_input_data(data):
    """Takes the bytes for the script's standard input.

    Returns False once the input buffer is full: the server then holds further input until
    CTcf.notify_io("stdin") says a read made room again.
    """
    if not isinstance(data, bytearray):
        raise TypeError("input data must be a bytearray")
    return _current().feed_input(data)


@_switchable
def get_io_lock(stream):
    """The first waiting bytes of `stream` as a bytearray, reserved until set_io_unlock().

    At most 64 KiB at a time, more than the server's stream holds: the server asks again
    when it took them all.
    """
    _check_stream(stream)
    return _current().reserve_output()


@_switchable
def set_io_unlock(stream, data, taken):
    """Drops the first `taken` bytes of the reserved output and ends the reservation."""
    _check_stream(stream)
    if not isinstance(data, bytearray):
        raise TypeError("set_io_unlock() takes the bytearray get_io_lock() returned")
    if isinstance(taken, bool) or not isinstance(taken, int) or not 0 <= taken <= len(data):
        raise ValueError("taken must count bytes of the reserved output")
    _current().release_output(taken)


def _check_stream(stream):
    if stream != _STREAM:
        raise ValueError("no output stream named %r" % (stream,))


_ENTRY_POINTS = ("initialize", "run_scriptlet", "completion", "cancel", "get_state", "get_properties",
                 "get_capabilities", "compare_state", "cleanup", "set_input_data", "get_io_lock",
                 "set_io_unlock")

_load_switches_from_environment()
