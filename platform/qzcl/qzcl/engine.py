"""The script engine of one client.

Scripts run with exec in a namespace that lives as long as the engine, so names defined by
one run are there for the next. print and input in that namespace go to the client's
standard streams. A run executes in a greenlet of its own: a script that waits for a
framework reply (CTcf.Token.wait) suspends it by throwing CTcf.CacheMissError into the
runner, which polls and resumes it. Cancellation sets a flag; the compiled script calls a
checkpoint at the top of every loop body and function body, which turns the flag into
ScriptCancelled, and blocked reads and writes look at the same flag. Checkpoints cost one
call per iteration, where a trace function would slow every line down several times.
"""

import ast
import builtins
import collections
import itertools
import keyword
import linecache
import rlcompleter
import threading
import time
import traceback

import greenlet

from .iobuf import InputBuffer, OutputBuffer

# Wire codes of script errors; the server adds 0x20000.
CODE_FAILURE = 0x01        # an exception raised by the script
CODE_CANCELED = 0x06       # the run was cancelled
CODE_BAD_NUMBER = 0x14     # an end marker that is not a byte value
CODE_BAD_SCRIPT = 0x12     # the script does not compile

OUTPUT_LIMIT = 1 << 20     # bytes of unread output before a printing script waits
OUTPUT_CHUNK = 1 << 16     # most bytes handed to the server at once; its stream holds fewer
INPUT_LIMIT = 1 << 20      # bytes of unread input before the server holds back the rest
RECENT_RUNS = 256          # finished RunIDs remembered to refuse a late cancel
RESUME_POLL = 0.001        # seconds between checks of a script suspended in a wait
SCRIPT_PREFIX = "<run "
CHECKPOINT = "__qzcl_checkpoint__"

# Script file names are unique in the interpreter, so an engine made after cleanup() never
# shares a line-cache entry with a run of the old one that is still ending.
_script_numbers = itertools.count(1)


class ScriptCancelled(BaseException):
    """Raised inside a cancelled script; BaseException so `except Exception` lets it pass."""


class _Run:
    def __init__(self, run_id):
        self.run_id = run_id
        self.thread = threading.get_ident()
        self.cancel_requested = False
        self.capsules = []


class Engine:
    def __init__(self, peer_name, ctcf):
        self.peer_name = peer_name
        self._ctcf = ctcf
        self._lock = threading.Lock()
        self._output = OutputBuffer(lambda: ctcf.notify_io("stdout"), OUTPUT_LIMIT, OUTPUT_CHUNK)
        self._input = InputBuffer(lambda: ctcf.notify_io("stdin"), INPUT_LIMIT)
        self._namespace = self._new_namespace()
        self._run_count = 0
        self._failures = 0
        self._context_id = None
        self._current = None
        self._cancel_before_start = set()
        self._finished = collections.OrderedDict()
        self._closed = False

    # ---- entry points -------------------------------------------------------------

    def run(self, context, lines, marker, run_id):
        # Every run, even one refused for its options, first takes the cancel that came while
        # it was queued and is remembered as finished, so no cancel outlives its own run.
        run = self._begin(run_id)
        if run is None:
            return self._result({"Code": CODE_CANCELED, "Format": "Script canceled before it started"})
        if marker is not None and not 0 <= marker <= 255:
            for capsule in self._end(run):
                self._ctcf.callback(capsule, False)
            return self._result({"Code": CODE_BAD_NUMBER, "Format": "MarkerEOS must be a byte value (0 to 255)"})
        error = None
        try:
            error = self._start(run, context, lines, marker)
        except ScriptCancelled:
            error = {"Code": CODE_CANCELED, "Format": "Script canceled"}
        finally:
            capsules = self._end(run)
        stopped = error is not None and error["Code"] == CODE_CANCELED
        for capsule in capsules:
            self._ctcf.callback(capsule, stopped)
        if error is not None:
            self._failures += 1
        return self._result(error)

    def cancel(self, capsule, run_id):
        """Answers through the capsule once: True when the run is (or will be) stopped."""
        answer = None
        with self._lock:
            run = self._current
            if run is not None and run_id in (None, run.run_id):
                run.cancel_requested = True
                run.capsules.append(capsule)
            elif run_id is not None and run_id not in self._finished and not self._closed:
                # Not started yet: it is still queued behind the running one.
                self._cancel_before_start.add(run_id)
                answer = True
            else:
                answer = False
        self._output.wake()
        self._input.wake()
        if answer is not None:
            self._ctcf.callback(capsule, answer)

    def state(self):
        return {"RunCount": self._run_count, "Failures": self._failures, "ContextID": self._context_id}

    def complete(self, source, kind, cursor, limit):
        if cursor < 0 or cursor > len(source):
            cursor = len(source)
        start = cursor
        while start > 0 and (source[start - 1].isalnum() or source[start - 1] in "_."):
            start -= 1
        word = source[start:cursor]
        if kind == "keyword":
            matches = [k for k in keyword.kwlist if k.startswith(word)]
        elif kind == "":
            matches = self._complete_names(word)
        else:
            raise ValueError("unknown completion kind %r" % kind)
        if limit > 0:
            matches = matches[:limit]
        return {"Start": start, "Matches": matches}

    def feed_input(self, data):
        return self._input.feed(data)

    def reserve_output(self):
        return self._output.reserve()

    def release_output(self, taken):
        self._output.release(taken)

    def close(self):
        with self._lock:
            self._closed = True
            if self._current is not None:
                self._current.cancel_requested = True
        self._output.close()
        self._input.close()
        self._namespace.clear()

    # ---- runs -------------------------------------------------------------------------

    def _begin(self, run_id):
        with self._lock:
            if self._closed:
                raise RuntimeError("the script engine has been cleaned up")
            if self._current is not None:
                raise RuntimeError("a script is already running")
            self._finished.pop(run_id, None)
            if run_id in self._cancel_before_start:
                self._cancel_before_start.discard(run_id)
                self._remember_finished(run_id)
                return None
            self._current = _Run(run_id)
            return self._current

    def _end(self, run):
        with self._lock:
            self._current = None
            if run.run_id is not None:
                self._remember_finished(run.run_id)
            return run.capsules

    def _remember_finished(self, run_id):
        if run_id is None:
            return
        self._finished[run_id] = True
        while len(self._finished) > RECENT_RUNS:
            self._finished.popitem(last=False)

    def _result(self, error):
        result = {"State": self.state()}
        if error is not None:
            result["Error"] = error
        return result

    def _start(self, run, context, lines, marker):
        self._run_count += 1
        if context is not None:
            self._context_id = context[0]
        error = self._execute(run, lines)
        if error is None and marker is not None:
            self._write(bytes([marker]), run)
        return error

    def _execute(self, run, lines):
        # The source is in the line cache only while the run lasts: tracebacks of the run show
        # its lines, and a client's runs leave nothing behind.
        filename = "%s%d>" % (SCRIPT_PREFIX, next(_script_numbers))
        source = "\n".join(lines) + "\n"
        linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
        try:
            return self._compile_and_drive(run, source, filename, len(lines))
        finally:
            linecache.cache.pop(filename, None)

    def _compile_and_drive(self, run, source, filename, line_count):
        try:
            code, is_expression = self._compile(source, filename, line_count)
        except (SyntaxError, ValueError) as exc:
            self._write_text("".join(traceback.format_exception_only(type(exc), exc)), run)
            return {"Code": CODE_BAD_SCRIPT, "Format": _describe(exc)}
        try:
            self._drive(run, code, is_expression)
        except ScriptCancelled:
            raise
        except SystemExit as exc:
            if exc.code not in (None, 0):
                return {"Code": CODE_FAILURE, "Format": "SystemExit: %s" % (exc.code,)}
        except BaseException as exc:  # the script's own failure, whatever it raised
            self._write_text(_format_script_traceback(exc), run)
            return {"Code": CODE_FAILURE, "Format": _describe(exc)}
        return None

    @staticmethod
    def _compile(source, filename, line_count):
        # A single expression line echoes its value, as an interactive prompt does.
        if line_count == 1:
            try:
                return compile(source, filename, "eval"), True
            except SyntaxError:
                pass
        tree = _Checkpoints().visit(ast.parse(source, filename, "exec"))
        return compile(ast.fix_missing_locations(tree), filename, "exec"), False

    def _drive(self, run, code, is_expression):
        """Runs the code in a greenlet and resumes it while it waits for replies."""
        def body():
            if is_expression:
                value = eval(code, self._namespace)
                if value is not None:
                    self._write_text(repr(value) + "\n", run)
            else:
                exec(code, self._namespace)

        cache_miss = getattr(self._ctcf, "CacheMissError", None)
        child = greenlet.greenlet(body)
        resume = child.switch
        while True:
            try:
                resume()
                return
            except BaseException as exc:
                if child.dead:
                    raise
                if cache_miss is None or not isinstance(exc, cache_miss):
                    child.throw(ScriptCancelled)
                    raise
            # The script waits for a reply that arrives on another thread.
            time.sleep(RESUME_POLL)
            if run.cancel_requested:
                resume = lambda: child.throw(ScriptCancelled)  # noqa: E731
            else:
                resume = child.switch

    # ---- the script's namespace --------------------------------------------------------

    def _new_namespace(self):
        return {"__name__": "__main__", "__builtins__": builtins, CHECKPOINT: self._checkpoint,
                "print": self._script_print, "input": self._script_input}

    def _checkpoint(self):
        run = self._running_here()
        if run is not None and run.cancel_requested:
            raise ScriptCancelled()

    def _running_here(self):
        run = self._current
        if run is not None and run.thread == threading.get_ident():
            return run
        return None

    def _script_print(self, *args, sep=" ", end="\n", file=None, flush=False):
        if file is not None:
            builtins.print(*args, sep=sep, end=end, file=file, flush=flush)
            return
        sep = " " if sep is None else sep
        end = "\n" if end is None else end
        self._write_text(sep.join(str(arg) for arg in args) + end, self._running_here())

    def _script_input(self, prompt=""):
        run = self._running_here()
        if run is None:
            raise RuntimeError("input() is available only to a running script")
        if prompt:
            self._write_text(str(prompt), run)
        line = self._input.readline(lambda: run.cancel_requested)
        if line is None:
            raise ScriptCancelled()
        return line.decode("utf-8", "replace").rstrip("\n").rstrip("\r")

    def _write_text(self, text, run):
        try:
            data = text.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            data = text.encode("utf-8", "backslashreplace")
        self._write(data, run)

    def _write(self, data, run):
        # The run's own thread waits for room until it is cancelled, other threads until the
        # engine ends; the dispatch thread empties the buffer, so it never waits (what does
        # not fit raises BlockingIOError there).
        if run is not None:
            if not self._output.write(data, lambda: run.cancel_requested):
                raise ScriptCancelled()
            return
        if self._ctcf.is_dispatch_thread():
            self._output.write(data, None)
            return
        self._output.write(data, lambda: self._closed)

    def _complete_names(self, word):
        completer = rlcompleter.Completer(self._namespace)
        matches = []
        for state in range(10000):
            match = completer.complete(word, state)
            if match is None:
                break
            matches.append(match)
        return matches


class _Checkpoints(ast.NodeTransformer):
    """Puts a checkpoint call first in every loop body and function body."""

    def _prepend(self, node):
        self.generic_visit(node)
        call = ast.Expr(ast.Call(ast.Name(CHECKPOINT, ast.Load()), [], []))
        ast.copy_location(call, node.body[0])
        docstring = (isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and
                     isinstance(node.body[0], ast.Expr) and isinstance(node.body[0].value, ast.Constant) and
                     isinstance(node.body[0].value.value, str))
        node.body.insert(1 if docstring else 0, call)
        return node

    visit_While = visit_For = visit_AsyncFor = visit_FunctionDef = visit_AsyncFunctionDef = _prepend


def _describe(exc):
    return "".join(traceback.format_exception_only(type(exc), exc)).strip()


def _format_script_traceback(exc):
    """The traceback from the script's first frame on, without the engine's frames."""
    tb = exc.__traceback__
    while tb is not None and not tb.tb_frame.f_code.co_filename.startswith(SCRIPT_PREFIX):
        tb = tb.tb_next
    return "".join(traceback.format_exception(type(exc), exc, tb))
