"""A qzcl written to the letter of the call contract, for the end-to-end service tests.

Every entry point is a plain function taking exactly the arguments the contract gives it: in
particular run_scriptlet(context, lines, marker) and cancel(callback), with no room for a RunID.
The work itself is the stand-in engine's, loaded under another name from the directory that
OKAP_QZCL_STANDIN names, so both packages run the same scripts and differ only in the calls.
"""

import importlib.util
import os
import sys


def _load_standin():
    directory = os.path.join(os.environ["OKAP_QZCL_STANDIN"], "qzcl")
    spec = importlib.util.spec_from_file_location("qzcl_standin", os.path.join(directory, "__init__.py"),
                                                  submodule_search_locations=[directory])
    module = importlib.util.module_from_spec(spec)
    sys.modules["qzcl_standin"] = module
    spec.loader.exec_module(module)
    return module


_standin = _load_standin()

# Test switches of the engine, for scripts that make an entry point misbehave.
set_test_switch = _standin.set_test_switch
clear_test_switches = _standin.clear_test_switches


def initialize(peer_name):
    return _standin.initialize(peer_name)


def run_scriptlet(context, lines, marker):
    return _standin.run_scriptlet(context, lines, marker, None)


def completion(source, kind, cursor, limit):
    return _standin.completion(source, kind, cursor, limit)


def cancel(callback):
    return _standin.cancel(callback, None)


def get_state():
    return _standin.get_state()


def get_properties():
    return _standin.get_properties()


def get_capabilities():
    return _standin.get_capabilities()


def compare_state(new_state, cached_state):
    return _standin.compare_state(new_state, cached_state)


def cleanup():
    return _standin.cleanup()


def set_input_data(data):
    return _standin.set_input_data(data)


def get_io_lock(stream):
    return _standin.get_io_lock(stream)


def set_io_unlock(stream, data, taken):
    return _standin.set_io_unlock(stream, data, taken)
