"""Unit tests of the qzcl script engine, run outside brelt with a fake CTcf module."""

import linecache
import os
import sys
import threading
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "fake"), os.path.dirname(HERE)]

import CTcf  # noqa: E402  (the fake)
import qzcl  # noqa: E402
from qzcl import engine  # noqa: E402

CONVERTED_TYPES = (type(None), str, bool, int)


def assert_converted(test, value, where="result"):
    """Fails unless value is built only of types the server can turn into JSON."""
    if isinstance(value, (list, tuple)):
        for item in value:
            assert_converted(test, item, where)
    elif isinstance(value, dict):
        for key, item in value.items():
            test.assertIsInstance(key, str, where)
            assert_converted(test, item, where)
    else:
        test.assertIsInstance(value, CONVERTED_TYPES, where)


def drain():
    """Takes every waiting output byte, as the server does when its stream has room."""
    taken = bytearray()
    while True:
        data = qzcl.get_io_lock("stdout")
        qzcl.set_io_unlock("stdout", data, len(data))
        if not data:
            return bytes(taken)
        taken += data


def in_thread(function, *args):
    """Starts function(*args) on a thread; the returned holder gets "value" or "error"."""
    box = {}

    def body():
        try:
            box["value"] = function(*args)
        except BaseException as exc:  # handed to the test
            box["error"] = exc
    box["thread"] = threading.Thread(target=body, daemon=True)
    box["thread"].start()
    return box


def wait_until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.005)


class EngineCase(unittest.TestCase):
    def setUp(self):
        CTcf.reset()
        qzcl.clear_test_switches()
        qzcl.initialize("TCP:127.0.0.1:1534")

    def tearDown(self):
        qzcl.clear_test_switches()
        qzcl.cleanup()

    def run_lines(self, *lines, marker=None, run_id=None, context=None):
        return qzcl.run_scriptlet(context, list(lines), marker, run_id)

    def start_run(self, *lines, run_id=None):
        box = in_thread(qzcl.run_scriptlet, None, list(lines), None, run_id)
        return box


class RunTest(EngineCase):
    def test_output_state_and_namespace_persist_across_runs(self):
        first = self.run_lines("x = 20", "print('x is', x)")
        second = self.run_lines("print(x + 1, end='!')")
        self.assertEqual(drain(), b"x is 20\n21!")
        self.assertNotIn("Error", first)
        self.assertEqual(first["State"]["RunCount"], 1)
        self.assertEqual(second["State"]["RunCount"], 2)
        self.assertEqual(qzcl.get_state(), second["State"])

    def test_output_is_announced_once_until_taken(self):
        self.run_lines("print('a')", "print('b')")
        self.assertEqual(CTcf.notices, ["stdout"])
        drain()
        self.run_lines("print('c')")
        self.assertEqual(CTcf.notices, ["stdout", "stdout"])

    def test_single_expression_echoes_its_value(self):
        self.run_lines("1 + 2")
        self.run_lines("None")
        self.assertEqual(drain(), b"3\n")

    def test_script_failures_become_errors(self):
        cases = [
            (("1/0",), engine.CODE_FAILURE, "ZeroDivisionError: division by zero"),
            (("def f(:",), engine.CODE_BAD_SCRIPT, "SyntaxError"),
            (("raise SystemExit(3)",), engine.CODE_FAILURE, "SystemExit: 3"),
            (("import sys", "sys.exit(0)"), None, None),
        ]
        for lines, code, text in cases:
            with self.subTest(lines=lines):
                result = self.run_lines(*lines)
                if code is None:
                    self.assertNotIn("Error", result)
                    continue
                self.assertEqual(result["Error"]["Code"], code)
                self.assertIn(text, result["Error"]["Format"])
                assert_converted(self, result)

    def test_traceback_shows_script_frames_only(self):
        self.run_lines("def inner():", "    raise KeyError('k')", "inner()")
        text = drain().decode()
        self.assertIn('line 2, in inner', text)
        self.assertIn("raise KeyError('k')", text)
        self.assertNotIn("engine.py", text)
        self.assertEqual(qzcl.get_state()["Failures"], 1)

    def test_sources_stay_in_the_line_cache_only_while_their_run_lasts(self):
        def script_sources():
            return [name for name in linecache.cache if name.startswith(engine.SCRIPT_PREFIX)]
        self.run_lines("import linecache", "during = %r" % (engine.SCRIPT_PREFIX,),
                       "during = [n for n in linecache.cache if n.startswith(during)]", "big = 'x' * 10")
        self.assertEqual(len(qzcl._current()._namespace["during"]), 1)
        self.run_lines("1/0")
        self.assertEqual(script_sources(), [])

    def test_context_and_marker(self):
        result = self.run_lines("print('out')", marker=3, context=("ctx-1", None, "Svc"))
        self.assertEqual(drain(), b"out\n\x03")
        self.assertEqual(result["State"]["ContextID"], "ctx-1")
        refused = self.run_lines("print('no')", marker=256)
        self.assertEqual(refused["Error"]["Code"], engine.CODE_BAD_NUMBER)
        self.assertEqual(drain(), b"")

    def test_script_reads_standard_input(self):
        box = self.start_run("name = input('who? ')", "print('hello', name)")
        wait_until(lambda: qzcl._current()._output.pending() == len("who? "))
        qzcl.set_input_data(bytearray(b"wor"))
        qzcl.set_input_data(bytearray(b"ld\r\nrest"))
        box["thread"].join(5)
        self.assertNotIn("Error", box["value"])
        self.assertEqual(drain(), b"who? hello world\n")

    def test_waiting_for_a_reply_suspends_and_resumes_the_script(self):
        token = CTcf.Token()
        qzcl._current()._namespace["token"] = token
        threading.Timer(0.05, lambda: setattr(token, "result", bytearray(b"reply"))).start()
        result = self.run_lines("token.wait()", "print(bytes(token.result))")
        self.assertNotIn("Error", result)
        self.assertEqual(drain(), b"b'reply'\n")

    def test_arguments_of_the_wrong_type_are_refused(self):
        cases = [
            ("script not a list", lambda: qzcl.run_scriptlet(None, "print(1)", None, None), TypeError),
            ("line not a str", lambda: qzcl.run_scriptlet(None, [b"x"], None, None), TypeError),
            ("marker a bool", lambda: qzcl.run_scriptlet(None, ["1"], True, None), TypeError),
            ("context too short", lambda: qzcl.run_scriptlet(("a",), ["1"], None, None), TypeError),
            ("input as bytes", lambda: qzcl.set_input_data(b"x"), TypeError),
            ("unknown stream", lambda: qzcl.get_io_lock("stderr"), ValueError),
            ("unlock not a bytearray", lambda: qzcl.set_io_unlock("stdout", b"", 0), TypeError),
            ("unlock counts too much", lambda: qzcl.set_io_unlock("stdout", bytearray(), 1), ValueError),
            ("unknown completion kind", lambda: qzcl.completion("x", "odd", -1, 0), ValueError),
        ]
        for name, call, error in cases:
            with self.subTest(name):
                self.assertRaises(error, call)

    def test_every_result_converts(self):
        self.run_lines("value = 1")
        results = [qzcl.get_state(), qzcl.get_properties(), qzcl.get_capabilities(),
                   self.run_lines("1/0"), qzcl.completion("val", "", -1, 0),
                   qzcl.compare_state({"a": 1}, {"a": 1})]
        for result in results:
            assert_converted(self, result)
        self.assertIsInstance(qzcl.get_io_lock("stdout"), bytearray)

    def test_entry_points_are_plain_functions(self):
        for name in qzcl._ENTRY_POINTS:
            self.assertIsInstance(getattr(qzcl, name), types.FunctionType, name)

    def test_completion(self):
        self.run_lines("alpha_one = 1", "alpha_two = 'x'")
        self.assertEqual(qzcl.completion("y = alpha_", "", -1, 0),
                         {"Start": 4, "Matches": ["alpha_one", "alpha_two"]})
        self.assertEqual(qzcl.completion("alpha_two.upp + 1", "", 13, 1)["Matches"], ["alpha_two.upper()"])
        self.assertEqual(qzcl.completion("whi", "keyword", 3, 0), {"Start": 0, "Matches": ["while"]})

    def test_compare_state(self):
        self.assertTrue(qzcl.compare_state({"RunCount": 1}, {"RunCount": 1}))
        self.assertFalse(qzcl.compare_state({"RunCount": 1}, {"RunCount": 2}))


class OutputTest(EngineCase):
    def test_partial_take_keeps_the_rest(self):
        self.run_lines("print('abcdef', end='')")
        data = qzcl.get_io_lock("stdout")
        qzcl.set_io_unlock("stdout", data, 2)
        self.assertEqual(drain(), b"cdef")
        self.assertRaises(RuntimeError, qzcl.set_io_unlock, "stdout", bytearray(), 0)

    def test_concurrent_writer_and_reader_lose_and_reorder_nothing(self):
        count = 20000
        box = self.start_run("for i in range(%d):" % count, "    print(i)")
        received = bytearray()
        take = 1
        while box["thread"].is_alive() or qzcl.get_io_lock("stdout"):
            data = qzcl.get_io_lock("stdout")
            take = (take * 7 + 3) % 4096
            taken = min(take, len(data))
            received += data[:taken]
            qzcl.set_io_unlock("stdout", data, taken)
        self.assertNotIn("Error", box["value"])
        expected = "".join("%d\n" % i for i in range(count)).encode()
        self.assertEqual(bytes(received), expected)

    def test_writer_waits_while_output_is_full_and_it_goes_out_in_chunks(self):
        limit = engine.OUTPUT_LIMIT
        output = qzcl._current()._output
        box = self.start_run("print('x' * %d)" % (2 * limit), "print('after')")
        wait_until(lambda: output.pending() == limit)
        time.sleep(0.05)
        self.assertTrue(box["thread"].is_alive())
        self.assertEqual(output.pending(), limit)
        received = bytearray()
        while box["thread"].is_alive() or output.pending():
            data = qzcl.get_io_lock("stdout")
            self.assertLessEqual(len(data), engine.OUTPUT_CHUNK)
            self.assertLessEqual(output.pending(), limit)
            received += data
            qzcl.set_io_unlock("stdout", data, len(data))
        self.assertEqual(bytes(received), b"x" * 2 * limit + b"\nafter\n")

    def test_output_from_outside_the_run_is_bounded(self):
        limit = engine.OUTPUT_LIMIT
        output = qzcl._current()._output
        script_print = qzcl._current()._namespace["print"]
        # The dispatch thread cannot wait: what does not fit is refused.
        CTcf.dispatch_thread = threading.get_ident()
        script_print("x" * (limit - 10), end="")
        with self.assertRaises(BlockingIOError) as refused:
            script_print("y" * 100, end="")
        self.assertEqual(refused.exception.characters_written, 10)
        self.assertEqual(output.pending(), limit)
        # Any other thread (one a script started) waits for room.
        box = in_thread(script_print, "z" * 100)
        time.sleep(0.05)
        self.assertTrue(box["thread"].is_alive())
        taken = drain()
        box["thread"].join(5)
        self.assertEqual(taken + drain(), b"x" * (limit - 10) + b"y" * 10 + b"z" * 100 + b"\n")


class InputTest(EngineCase):
    def test_full_input_is_refused_and_asked_for_again_once_read(self):
        limit = engine.INPUT_LIMIT
        line = b"y" * 1023 + b"\n"
        accepted = 0
        while qzcl.set_input_data(bytearray(line)):
            accepted += 1
        self.assertEqual((accepted + 1) * len(line), limit)
        self.assertEqual(qzcl._current()._input.pending(), limit)
        self.assertEqual(CTcf.notices, [])
        self.run_lines("a = input()", "b = input()")
        self.assertEqual(CTcf.notices, ["stdin"])
        self.assertTrue(qzcl.set_input_data(bytearray(b"z")))

    def test_a_line_longer_than_the_buffer_comes_in_pieces(self):
        limit = engine.INPUT_LIMIT
        self.assertFalse(qzcl.set_input_data(bytearray(b"q" * (limit + 5) + b"\n")))
        self.run_lines("print(len(input()), len(input()))")
        self.assertEqual(drain(), b"%d 5\n" % limit)


class CancelTest(EngineCase):
    def answers(self):
        return list(CTcf.answers)

    def test_cancel_stops_a_running_script(self):
        blockers = {
            "busy loop": ("while True:", "    pass"),
            "waiting for input": ("input()",),
            "output full": ("while True:", "    print('x' * 65536)"),
            "loop in a function": ("def spin():", "    while True: pass", "spin()"),
            "waiting for a reply": ("never_answered.wait()",),
        }
        qzcl._current()._namespace["never_answered"] = CTcf.Token()
        for name, lines in blockers.items():
            with self.subTest(name):
                CTcf.reset()
                box = self.start_run(*lines, run_id=name)
                wait_until(lambda: qzcl._current()._current is not None)
                time.sleep(0.02)
                qzcl.cancel("capsule", name)
                box["thread"].join(5)
                self.assertFalse(box["thread"].is_alive())
                self.assertEqual(box["value"]["Error"]["Code"], engine.CODE_CANCELED)
                self.assertEqual(self.answers(), [("capsule", True)])
                drain()

    def test_script_cannot_swallow_the_cancel_with_except_exception(self):
        box = self.start_run("while True:", "    try:", "        pass", "    except Exception:", "        pass")
        wait_until(lambda: qzcl._current()._current is not None)
        qzcl.cancel("c", None)
        box["thread"].join(5)
        self.assertEqual(box["value"]["Error"]["Code"], engine.CODE_CANCELED)

    def test_cancel_of_a_queued_run_answers_at_once_and_skips_it(self):
        qzcl.cancel("queued", "later")
        self.assertEqual(self.answers(), [("queued", True)])
        result = self.run_lines("print('ran')", run_id="later")
        self.assertEqual(result["Error"]["Code"], engine.CODE_CANCELED)
        self.assertEqual(result["State"]["RunCount"], 0)
        self.assertEqual(drain(), b"")
        # The RunID may be used again afterwards.
        self.assertNotIn("Error", self.run_lines("print('ran')", run_id="later"))

    def test_cancel_of_a_queued_run_refused_for_its_marker_goes_with_that_run(self):
        qzcl.cancel("queued", "bad")
        first = self.run_lines("print('no')", marker=300, run_id="bad")
        self.assertEqual(first["Error"]["Code"], engine.CODE_CANCELED)
        self.assertNotIn("Error", self.run_lines("print('yes')", run_id="bad"))
        # A run refused for its marker has finished: a cancel after it touches no later run.
        refused = self.run_lines("pass", marker=-1, run_id="refused")
        self.assertEqual(refused["Error"]["Code"], engine.CODE_BAD_NUMBER)
        qzcl.cancel("late", "refused")
        self.assertNotIn("Error", self.run_lines("pass", run_id="refused"))
        self.assertEqual(self.answers(), [("queued", True), ("late", False)])
        self.assertEqual(drain(), b"yes\n")

    def test_cancel_that_comes_too_late_is_refused(self):
        self.run_lines("pass", run_id="done")
        qzcl.cancel("late", "done")
        qzcl.cancel("idle", None)
        self.assertEqual(self.answers(), [("late", False), ("idle", False)])

    def test_cancel_names_the_run_it_stops(self):
        box = self.start_run("while True: pass", run_id="running")
        wait_until(lambda: qzcl._current()._current is not None)
        qzcl.cancel("other", "queued-one")
        self.assertEqual(self.answers(), [("other", True)])
        self.assertTrue(box["thread"].is_alive())
        qzcl.cancel("mine", "running")
        box["thread"].join(5)
        self.assertEqual(self.answers(), [("other", True), ("mine", True)])

    def test_cleanup_stops_the_running_script(self):
        box = self.start_run("while True: pass")
        wait_until(lambda: qzcl._current()._current is not None)
        qzcl.cleanup()
        box["thread"].join(5)
        self.assertEqual(box["value"]["Error"]["Code"], engine.CODE_CANCELED)
        self.assertRaisesRegex(RuntimeError, "initialize", qzcl.get_state)
        qzcl.initialize("again")


class SwitchTest(EngineCase):
    def test_switches(self):
        cases = [
            ("get_properties", "raise", None, RuntimeError, None),
            ("get_state", "raise", OSError(5, "five"), OSError, None),
            ("get_io_lock", "return", "not a bytearray", None, "not a bytearray"),
            ("compare_state", "return", 1.5, None, 1.5),
        ]
        for entry, action, value, error, returned in cases:
            with self.subTest(entry):
                qzcl.set_test_switch(entry, action, value, times=1)
                call = getattr(qzcl, entry)
                args = {"get_io_lock": ("stdout",), "compare_state": (1, 1)}.get(entry, ())
                if error is not None:
                    self.assertRaises(error, call, *args)
                else:
                    self.assertEqual(call(*args), returned)
                # times=1: the next call is a normal one again.
                call(*args)

    def test_switches_from_the_environment(self):
        os.environ["OKAP_QZCL_TEST_SWITCHES"] = "initialize=raise*2,get_state=wrongtype"
        try:
            qzcl._load_switches_from_environment()
        finally:
            del os.environ["OKAP_QZCL_TEST_SWITCHES"]
        self.assertRaises(RuntimeError, qzcl.initialize, "p")
        self.assertRaises(RuntimeError, qzcl.initialize, "p")
        qzcl.initialize("p")
        self.assertEqual(qzcl.get_state(), 1.5)
        self.assertRaises(ValueError, qzcl.set_test_switch, "no_such_entry", "raise")


if __name__ == "__main__":
    unittest.main()
