"""The native log as a Python host sees it: records in `logging` under the targets' dotted names,
fields in `extra`, levels checked natively, nothing on standard output."""

import json
import logging
import os
import pathlib
import queue
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import morva_persist  # noqa: F401  (loads the library, which routes its log to `logging`)
from support import ended, joined, joined_all, wait_for

WHOLE_RUN = textwrap.dedent("""
    import os, sys, tempfile
    import morva_edge, morva_persist
    home = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(__file__)))  # in the test's tmp_path
    os.environ["MORVA_DATA_DIR"] = home
    seed = os.path.join(home, "edge.seed")
    with open(seed, "wb") as f:
        f.write(os.urandom(32))
    engine = morva_persist.Engine(f"sqlite:///{home}/node.db", "node-key",
                                  local_key_id="edge", local_key_path=seed)
    edge = morva_edge.init_edge_runtime(engine, os.path.join(home, "id"), listen_addr="127.0.0.1:0")
    edge.close()
    del edge
    engine.close()
    sys.stdout.write("done\\n")
""")


@pytest.mark.parametrize("configure, shows_info", [
    ("", False),  # logging unconfigured: only warnings and up, on standard error (Python's last resort)
    ("import logging; logging.basicConfig(level=logging.INFO)\n", True),
])
def test_a_whole_engine_and_edge_run_leaves_stdout_to_the_host(tmp_path, configure, shows_info):
    script = tmp_path / "run.py"
    script.write_text(configure + WHOLE_RUN)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "done\n"
    assert ("Mesh transport node started" in done.stderr) == shows_info, done.stderr[-4000:]
    if shows_info:
        # The port the listener took (0 asked the system for one) and the hash the edge announces.
        assert re.search(r"INFO:morva_edge\.transport\.mesh:Mesh transport node started addr=127\.0\.0\.1:[1-9][0-9]* "
                         r"dest=[0-9a-f]{32} named_dest=[0-9a-f]{32}", done.stderr), done.stderr[-4000:]


LATE_LOGGING = textwrap.dedent("""
    import importlib.machinery, importlib.util, sys
    import morva_edge, morva_persist
    imported_with_modules = "logging" in sys.modules
    name, path = "_morva_persist_testing", morva_persist.__file__
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    testing = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(testing)
    testing.emit_log("morva_test::late", "info", "info before", "x")
    imported_by_info = "logging" in sys.modules
    HOST
    testing.emit_log("morva_test::late", "debug", "debug after", "x")
    testing.emit_log("morva_test::late", "warn", "warning after", "x")
    sys.stdout.write(f"{imported_with_modules} {imported_by_info} {'logging' in sys.modules}\\n")
""")


@pytest.mark.parametrize("host, shown", [
    # nobody imports logging: the first warning does, and Python's last resort prints it
    ("", ["warning after"]),
    # the host imports and configures logging after the modules: its levels hold from then on
    ("import logging; logging.basicConfig(level=logging.DEBUG)",
     ["DEBUG:morva_test.late:debug after", "WARNING:morva_test.late:warning after"]),
    ("import logging; logging.getLogger('morva_test').setLevel(logging.ERROR)", []),
    ("importlib.import_module('logging').basicConfig(level=20)",
     ["WARNING:morva_test.late:warning after"]),
])
def test_logging_is_imported_by_the_host_or_by_the_first_warning(tmp_path, host, shown):
    script = tmp_path / "late.py"
    script.write_text(LATE_LOGGING.replace("HOST", host))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "False False True\n", done.stderr[-4000:]
    lines = [line for line in done.stderr.splitlines() if "morva_test" in line or " after" in line]
    assert [text for text in shown if any(text in line for line in lines)] == shown, done.stderr[-4000:]
    assert len(lines) == len(shown), done.stderr[-4000:]
    assert "info before" not in done.stderr


def test_a_warning_while_logging_is_being_imported_goes_to_stderr_and_the_import_still_connects(tmp_path):
    """A record can arrive mid-import (a pending call of a native thread's record runs inside it):
    the half-run module is not used, and the finished import connects the bridge."""
    script = tmp_path / "mid.py"
    script.write_text(LATE_LOGGING.replace("HOST", textwrap.dedent("""
        import types
        loading = types.ModuleType("logging")  # what sys.modules holds while importlib runs the module
        loading.__spec__ = importlib.machinery.ModuleSpec("logging", None)
        loading.__spec__._initializing = True
        sys.modules["logging"] = loading
        testing.emit_log("morva_test::late", "warn", "warning during", "x")
        del sys.modules["logging"]
        import logging; logging.basicConfig(level=logging.DEBUG)
    """).strip()))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "False False True\n", done.stderr[-4000:]
    assert "warning during" in done.stderr and "Traceback" not in done.stderr, done.stderr[-4000:]
    assert "DEBUG:morva_test.late:debug after" in done.stderr, done.stderr[-4000:]


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def handler():
    records = Records()
    logger = logging.getLogger("morva_test")
    logger.addHandler(records)
    logger.propagate = False
    yield records
    logger.removeHandler(records)
    logger.propagate = True
    logger.setLevel(logging.NOTSET)


def test_a_structured_event_carries_its_fields_in_extra(testing, handler):
    logging.getLogger("morva_test").setLevel(logging.INFO)
    testing.emit_log("morva_test::ffi::engine", "warn", "blob storage error", "disk full")
    [record] = handler.records
    assert record.name == "morva_test.ffi.engine"
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "blob storage error detail=disk full message=blob storage error"
    assert record.detail == "disk full"
    # `message` is a LogRecord attribute of its own: the field is only in `fields`.
    assert record.fields == {"detail": "disk full", "message": "blob storage error"}


def test_a_formatted_line_gives_its_key_value_words_as_fields(testing, handler):
    logging.getLogger("morva_test").setLevel(logging.DEBUG)
    testing.emit_log("morva_test::driver", "debug", "event=PKT_RX iface=3 Interface up=")
    [record] = handler.records
    assert (record.name, record.levelno) == ("morva_test.driver", logging.DEBUG)
    assert record.fields == {"event": "PKT_RX", "iface": "3", "up": ""}
    assert record.event == "PKT_RX"


def test_a_trace_record_reaches_python_at_level_5(testing, handler):
    handler.setLevel(5)
    logger = logging.getLogger("morva_test")
    logger.setLevel(logging.DEBUG)
    testing.emit_log("morva_test::fine", "trace", "below debug", "x")
    assert handler.records == []
    logger.setLevel(5)
    testing.emit_log("morva_test::fine", "trace", "finest", "x")
    [record] = handler.records
    assert (record.name, record.levelno) == ("morva_test.fine", 5)
    assert record.getMessage().startswith("finest detail=x")


def test_records_below_the_level_never_reach_python(testing, handler):
    logger = logging.getLogger("morva_test")
    logger.setLevel(logging.WARNING)
    before = testing.log_records_forwarded()
    for level in ("debug", "info"):
        testing.emit_log("morva_test::quiet", level, "below", "x")
        testing.emit_log("morva_test::quiet", level, "below key=1")
    assert testing.log_records_forwarded() == before and handler.records == []

    logger.setLevel(logging.DEBUG)  # the native level follows at once
    testing.emit_log("morva_test::quiet", "debug", "now shown", "x")
    assert testing.log_records_forwarded() == before + 1 and len(handler.records) == 1

    logging.disable(logging.ERROR)  # a process-wide ceiling is native too
    try:
        testing.emit_log("morva_test::quiet", "warn", "disabled", "x")
        assert testing.log_records_forwarded() == before + 1
    finally:
        logging.disable(logging.NOTSET)
    testing.emit_log("morva_test::quiet", "warn", "enabled again", "x")
    assert [r.getMessage().split(" detail=")[0] for r in handler.records] == ["now shown", "enabled again"]


def test_a_level_set_on_a_parent_applies_to_the_native_children(testing, handler):
    logging.getLogger("morva_test").setLevel(logging.ERROR)
    logging.getLogger("morva_test.child").setLevel(logging.NOTSET)
    testing.emit_log("morva_test::child::grandchild", "warn", "hidden", "x")
    logging.getLogger("morva_test.child").setLevel(logging.INFO)
    testing.emit_log("morva_test::child::grandchild", "info", "shown", "x")
    assert [r.getMessage().split(" ")[0] for r in handler.records] == ["shown"]
    logging.getLogger("morva_test.child").setLevel(logging.NOTSET)


def test_a_handler_that_raises_does_not_break_the_native_caller(testing, handler, monkeypatch):
    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("broken handler")

        def handleError(self, record):
            raise

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    broken = Broken()
    logger = logging.getLogger("morva_test")
    logger.setLevel(logging.INFO)
    logger.addHandler(broken)
    try:
        testing.emit_log("morva_test::broken", "error", "still returns", "x")
    finally:
        logger.removeHandler(broken)
    assert [str(u.exc_value) for u in unraisable] == ["broken handler"]
    testing.emit_log("morva_test::broken", "error", "and the next record arrives", "x")
    assert len(handler.records) == 2


QUIET_OPEN = textwrap.dedent("""
    import os, sys, tempfile
    import morva_persist
    home = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(__file__)))  # in the test's tmp_path
    os.environ["MORVA_DATA_DIR"] = home
    os.environ["MORVA_PERSIST_KEYRING_PATH_OK"] = "1"  # the data directory is a test's
    for name in ("ed.seed", "pq.seed"):
        with open(os.open(os.path.join(home, name), os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(os.urandom(32))
    engine = morva_persist.Engine(f"sqlite:///{home}/node.db", "node-key",
                                  local_key_id="ed", local_key_path=os.path.join(home, "ed.seed"),
                                  local_pqc_key_id="pq", local_pqc_key_path=os.path.join(home, "pq.seed"))
    engine.close()
    sys.stdout.write("done\\n")
""")


def test_an_open_on_a_machine_without_a_tpm_warns_of_nothing(tmp_path):
    """No TPM and software keys are a normal machine: INFO, never a warning the host must read."""
    script = tmp_path / "open.py"
    script.write_text(QUIET_OPEN)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "done\n"
    assert done.stderr == ""
    script.write_text("import logging; logging.basicConfig(level=logging.INFO)\n" + QUIET_OPEN)
    shown = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    for text in ("no hardware available, using software signer", "SoftwareSigner: NO HARDWARE BINDING",
                 "MlDsa65SoftwareSigner: NO HARDWARE BINDING"):
        assert "INFO:morva_keyring" in shown.stderr and text in shown.stderr, (text, shown.stderr[-4000:])
        assert not any(text in line for line in shown.stderr.splitlines() if line.startswith("WARNING")), text


# An engine with a key for edges, in a data directory of the test's.
EDGE_ENGINE = textwrap.dedent("""
    home = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(__file__)))  # in the test's tmp_path
    os.environ["MORVA_DATA_DIR"] = home
    os.environ["MORVA_PERSIST_KEYRING_PATH_OK"] = "1"  # the data directory is a test's
    seed = os.path.join(home, "edge.seed")
    with open(os.open(seed, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
        f.write(os.urandom(32))
    engine = morva_persist.Engine(f"sqlite:///{home}/node.db", "node-key", local_key_id="edge", local_key_path=seed)
""")

CONNECTED_RUN = textwrap.dedent("""
    import logging, os, sys, tempfile, threading, time
    import morva_edge, morva_persist
    connected = threading.Event()

    class Connected(logging.Handler):  # the client's INFO line, kept off standard error
        def emit(self, record):
            if "connected to" in record.getMessage():
                connected.set()

    interfaces = logging.getLogger("mesh_std.interfaces")
    interfaces.setLevel(logging.INFO)
    interfaces.addHandler(Connected())
    interfaces.propagate = False
""") + EDGE_ENGINE + textwrap.dedent("""
    first = morva_edge.init_edge_runtime(engine, os.path.join(home, "first"), listen_addr="127.0.0.1:0")
    second = morva_edge.init_edge_runtime(engine, os.path.join(home, "second"), listen_addr="127.0.0.1:0",
                                          bootstrap_peers=[first.listen_addresses()["mesh"]])
    assert connected.wait(30)  # the client's line comes while this thread waits
    engine.sign(b"used")
    interfaces.propagate = True
    for edge in ORDER:
        edge.close()
        time.sleep(0.3)  # the other one sees its peer go
    del first, second, edge
    engine.close()
    sys.stdout.write("done\\n")
""")


@pytest.mark.parametrize("order", ["second, first", "first, second"])
def test_a_normal_run_of_two_connected_edges_warns_of_nothing(tmp_path, order):
    """Open, connect, use and close in either order: a node's own stop is no lost connection, and a
    client leaving a server is routine."""
    script = tmp_path / "run.py"
    script.write_text(CONNECTED_RUN.replace("ORDER", f"[{order}]"))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "done\n"
    assert done.stderr == ""


ROOT = pathlib.Path(__file__).resolve().parents[2]
# A document, a tracker or a section the user of a log does not have.
CITATION = re.compile(r"MORVA\w*#\d|VUQ|§|\bHov\b|\bAV-\d+")
LOG_CALL = re.compile(r"\b(log_event|log_at|warn|warning|print)\s*\((.*?)\);?\s*$", re.S | re.M)


def test_no_log_line_cites_a_document_or_a_tracker():
    cited = []
    for path in sorted(ROOT.glob("**/*.[ch]pp")) + sorted((ROOT / "examples").glob("*.py")):
        relative = path.relative_to(ROOT).as_posix()
        if relative.startswith(("build/", "third_party/")) or relative.endswith("_test.cpp"):
            continue
        text = path.read_text(errors="replace")
        for call in LOG_CALL.finditer(text):
            # the message texts only, not the structured fields
            message = " ".join(re.findall(r'"((?:[^"\\]|\\.)*)"', call.group(2).split("{")[0]))
            if CITATION.search(message):
                cited.append(f"{relative}:{text.count(chr(10), 0, call.start()) + 1}: {message[:120]}")
    assert cited == []


# ---- native threads' records: when they reach the host and what time they carry ----------------

BLOCKED_HOST = textwrap.dedent("""
    import asyncio, json, logging, os, sys, tempfile, threading, time
    import morva_edge, morva_persist
    report = os.fdopen(os.dup(1), "w", buffering=1)
    said = threading.Lock()

    def tell(**what):
        with said:
            report.write(json.dumps(what) + "\\n")

    class Tell(logging.Handler):
        def emit(self, record):
            text = record.getMessage()
            if "disconnected" in text or "dropped" in text:
                tell(line=text, level=record.levelname, created=record.created, msecs=record.msecs,
                     relative=record.relativeCreated, start=logging._startTime, arrived=time.time(),
                     thread=record.threadName, ident=record.thread, main=threading.main_thread().ident)

    root = logging.getLogger()
    root.setLevel(logging.INFO)
    root.addHandler(Tell())
""") + EDGE_ENGINE + textwrap.dedent("""
    edge = morva_edge.init_edge_runtime(engine, os.path.join(home, "id"), listen_addr="127.0.0.1:0")
    tell(mesh=edge.listen_addresses()["mesh"])
    BLOCK
    tell(unblocked=True)
    edge.close()
    engine.close()
""")

# How the host's main thread waits until the test closes its standard input.
BLOCKS = {
    "read": "os.read(0, 1)",
    "event": textwrap.dedent("""
        ended = threading.Event()
        threading.Thread(target=lambda: (sys.stdin.buffer.read(), ended.set()), daemon=True).start()
        ended.wait()
    """),
    "asyncio": textwrap.dedent("""
        async def until_input_ends():
            reader = asyncio.StreamReader()
            await asyncio.get_running_loop().connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
            await reader.read()
        asyncio.run(until_input_ends())
    """),
}


class Host:
    """A host process of BLOCKED_HOST; what it says is read as it comes (its handler never waits on
    the pipe) and taken one line at a time, each within a bound."""

    def __init__(self, tmp_path, block):
        script = tmp_path / "host.py"
        script.write_text(BLOCKED_HOST.replace("BLOCK", block.strip()))
        self.errors = tmp_path / "host.err"
        self.process = subprocess.Popen([sys.executable, str(script)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors.open("w"))
        self.said = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.said.put(json.loads(line))
        self.said.put(None)

    def next(self, what, seconds=60):
        try:
            line = self.said.get(timeout=seconds)
        except queue.Empty:
            pytest.fail(f"{what}: nothing said within {seconds} s\n{self.errors.read_text()[-4000:]}")
        if line is None:
            pytest.fail(f"{what}: the host ended first\n{self.errors.read_text()[-4000:]}")
        return line

    def mesh(self):
        host, port = self.next("the edge's start")["mesh"].rsplit(":", 1)
        return host, int(port)

    def release(self):
        self.process.stdin.close()
        assert self.next("the main thread's wait ending") == {"unblocked": True}
        assert ended(self.process, "the host's exit") == 0, self.errors.read_text()[-4000:]

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(60)


@pytest.fixture
def blocked_host(tmp_path):
    hosts = []

    def start(block):
        hosts.append(Host(tmp_path, BLOCKS[block]))
        return hosts[-1]

    yield start
    for host in hosts:
        host.kill()


@pytest.mark.parametrize("block", sorted(BLOCKS))
def test_a_native_line_reaches_the_host_while_its_main_thread_waits_stamped_when_it_was_made(blocked_host, block):
    """A connection to the mesh listener opened and closed while the host's main thread waits (a read,
    an Event, an idle asyncio loop): its "disconnected" line reaches the host's handler before the
    wait ends, created after the close and within a second of it, with the listener's thread named."""
    host = blocked_host(block)
    address = host.mesh()
    client = socket.create_connection(address, timeout=30)
    time.sleep(0.5)  # the listener has taken the connection
    closed_at = time.time()
    client.close()
    line = host.next("the disconnected line while the main thread waits")
    assert "disconnected" in line["line"] and line["level"] == "INFO", line
    assert closed_at <= line["created"] <= line["arrived"], line
    assert line["created"] - closed_at < 1.0, line
    assert line["msecs"] == int((line["created"] % 1) * 1000), line
    assert abs(line["relative"] / 1000 - (line["created"] - line["start"])) < 0.001, line
    assert line["ident"] != line["main"] and line["thread"] == "mesh-node", line  # the mesh node's own thread
    host.release()


def test_six_thousand_connections_during_a_wait_give_six_thousand_lines_at_info(blocked_host):
    """The host logs at INFO: the listener's DEBUG records are never queued, and each connection's
    INFO line arrives while the main thread still waits, none dropped."""
    host = blocked_host("read")
    address = host.mesh()

    def connections(count):
        for _ in range(count):
            socket.create_connection(address, timeout=30).close()

    clients = [threading.Thread(target=connections, args=(750,), daemon=True) for _ in range(8)]
    for client in clients:
        client.start()
    joined_all(clients, "6,000 connections")
    lines = [host.next(f"the disconnected line {n + 1} of 6000 while the main thread waits") for n in range(6000)]
    assert all("disconnected" in line["line"] and line["level"] == "INFO" for line in lines), \
        [line for line in lines if "disconnected" not in line["line"]][:3]
    host.release()


@pytest.fixture
def native_records():
    """Every record of `morva_test` and of the bridge's own logger, as a list a test reads as it grows."""
    records = Records()
    records.setLevel(1)
    loggers = [logging.getLogger(name) for name in ("morva_test", "morva.python")]
    for logger in loggers:
        logger.addHandler(records)
        logger.propagate = False
        logger.setLevel(logging.INFO)
    yield records
    for logger in loggers:
        logger.removeHandler(records)
        logger.propagate = True
        logger.setLevel(logging.NOTSET)


def arrived(records, predicate, what, seconds=30):
    """The records once one of them holds `predicate`; none within `seconds` fails naming `what`."""
    if not wait_for(lambda: any(predicate(r) for r in list(records.records)), seconds, poll=0.01):
        pytest.fail(f"{what}: not delivered within {seconds} s; {len(records.records)} records came")
    return list(records.records)


def test_a_burst_past_the_queue_is_told_by_a_count_line_and_keeps_every_warning(testing, native_records):
    """A native thread writes 6,000 records while the host keeps the interpreter lock and joins it:
    nothing can be delivered meanwhile, so the queue's bound is passed. Every WARNING is delivered,
    the oldest INFO lines go, and a WARNING ahead of the rest says how many, of which levels. Each
    record carries the time it was written and its thread, not the delivery's."""
    letters = "".join("w" if n % 100 == 99 else "i" for n in range(6000))
    called = time.time()
    testing.emit_log_natively("morva_test::burst", letters)
    returned = time.time()
    records = arrived(native_records, lambda r: getattr(r, "n", None) == "5999", "the burst's last record")
    [count] = [r for r in records if r.name == "morva.python"]
    burst = [r for r in records if r.name == "morva_test.burst"]
    assert count.levelno == logging.WARNING and "dropped" in count.getMessage(), count.getMessage()
    assert records.index(count) < records.index(burst[0])
    assert [r.n for r in burst if r.levelno == logging.WARNING] == [str(n) for n in range(99, 6000, 100)]
    assert sorted(count.fields) == ["dropped", "info"], count.fields
    assert int(count.fields["info"]) == int(count.fields["dropped"]) == 6000 - len(burst)
    numbers = [int(r.n) for r in burst]
    assert numbers == sorted(numbers) and numbers[-1] == 5999
    assert all(called <= r.created <= returned for r in burst + [count])
    assert {r.threadName for r in burst} == {"morva-test-log"}
    assert threading.get_ident() not in {r.thread for r in burst}


@pytest.mark.parametrize("level, letters, queued, shown", [
    (logging.INFO, "d" * 300 + "i", 1, ["i"]),
    (logging.WARNING, "i" * 300 + "w", 1, ["w"]),
    (logging.DEBUG, "t" * 300 + "d", 1, ["d"]),
    (5, "td", 2, ["t", "d"]),
], ids=["info", "warning", "debug", "trace"])
def test_a_native_thread_queues_only_what_the_host_logger_shows(testing, native_records, level, letters, queued,
                                                               shown):
    """A native thread's records below the level the host's logger shows never enter the queue,
    from the first record of a logger that thread made on: the host's levels as last set."""
    logging.getLogger("morva_test").setLevel(level)
    target = f"morva_test::first_use::level{level}"  # a logger no thread made yet
    before = testing.log_records_queued()
    testing.emit_log_natively(target, letters)
    records = arrived(native_records, lambda r: getattr(r, "n", None) == str(len(letters) - 1), "the shown record")
    assert testing.log_records_queued() - before == queued
    assert [r.levelname[0].lower() if r.levelno > 5 else "t" for r in records] == shown
    logging.getLogger("morva_test").setLevel(logging.ERROR)  # the host's change holds for native threads at once
    after = testing.log_records_queued()
    testing.emit_log_natively(target, "w")
    assert testing.log_records_queued() == after


def test_joining_threads_that_write_lines_while_the_host_holds_the_lock_never_deadlocks(testing, native_records):
    """A hundred times the host joins a native thread, holding the interpreter lock, while that thread
    writes and the delivery thread waits for the lock: each join returns, every line arrives."""
    done = threading.Thread(target=lambda: [testing.emit_log_natively("morva_test::joined", "i" * 40)
                                            for _ in range(100)], daemon=True)
    done.start()
    joined(done, "a hundred joins of writing threads")
    arrived(native_records, lambda r: len(native_records.records) >= 4000, "the 4,000 lines")
    assert len(native_records.records) == 4000 and all(r.name == "morva_test.joined" for r in native_records.records)


TESTING_MODULE = textwrap.dedent("""
    import importlib.machinery, importlib.util
    import morva_persist
    _name, _path = "_morva_persist_testing", morva_persist.__file__
    _spec = importlib.util.spec_from_file_location(_name, _path,
                                                   loader=importlib.machinery.ExtensionFileLoader(_name, _path))
    testing = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(testing)
""")

FORKED_HOST = TESTING_MODULE + textwrap.dedent("""
    import logging, os, sys, tempfile, threading, time
    records, enough, expected = [], threading.Event(), [0]

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)
            if len(records) >= expected[0]:
                enough.set()

    logger = logging.getLogger("morva_test")
    logger.setLevel(logging.INFO)
    logger.addHandler(Keep())
    logger.propagate = False

    def delivered(letters, what):
        records.clear()
        enough.clear()
        expected[0] = len(letters)
        testing.emit_log_natively("morva_test::fork", letters)
        if not enough.wait(30):  # the main thread waits: the records come by themselves
            sys.stderr.write(f"{what}: not delivered within 30 s\\n")
            return False
        if [(r.process, r.threadName) for r in records] != [(os.getpid(), "morva-test-log")] * len(letters):
            sys.stderr.write(f"{what}: {[(r.process, r.threadName, r.getMessage()) for r in records]}\\n")
            return False
        return True

    home = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(__file__)))  # in the test's tmp_path
    engine = morva_persist.Engine(f"sqlite:///{home}/node.db", "node-key")
    ok = delivered("ii", "the parent's records")
    child = os.fork()
    if child == 0:
        ok = delivered("iw", "the child's records") and ok
        morva_persist.reset_engine()
        ok = delivered("i", "the child's records after reset_engine()") and ok
        os._exit(0 if ok else 1)
    status, deadline = None, time.monotonic() + 60
    while status is None and time.monotonic() < deadline:
        done, got = os.waitpid(child, os.WNOHANG)
        if done == child:
            status = os.waitstatus_to_exitcode(got)
        else:
            time.sleep(0.01)
    if status is None:
        os.kill(child, 9)
        os.waitpid(child, 0)
        sys.stderr.write("the child: still running after 60 s\\n")
    ok = status == 0 and ok
    ok = delivered("i", "the parent's records after the fork") and ok
    morva_persist.reset_engine()
    ok = delivered("ii", "the parent's records after reset_engine()") and ok
    sys.stdout.write(f"{ok}\\n")
""")


def test_records_of_a_forked_child_and_after_reset_engine_are_delivered(tmp_path):
    """A forked child never waits on the parent's delivery thread: it starts its own, and its
    records, like the parent's after the fork, reach the handlers while the main thread waits; the
    engine's reset changes nothing of that."""
    script = tmp_path / "fork.py"
    script.write_text(FORKED_HOST)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=180)
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr[-4000:]


EXITING_HOST = TESTING_MODULE + textwrap.dedent("""
    import sys
    CONFIGURE
    testing.emit_log_natively("morva_test::exit", LETTERS)
    THEN
    sys.exit(0)
""")


@pytest.mark.parametrize("configure, letters, shown", [
    ("import logging; logging.basicConfig(level=logging.INFO, format='%(levelname)s %(name)s %(message)s')",
     "i" * 50 + "w", [f"morva_test.exit native record n={n}" for n in range(51)]),
    ("", "iwe", ["native record n=1", "native record n=2"]),  # unconfigured: warnings and up, Python's last resort
    # a handler slower than the exit waits for the delivery thread, which is at work as the exit
    # begins: it stops between two records and the exit's thread delivers the rest
    ("import logging, threading, time\n"
     "begun = threading.Event()\n"
     "class Slow(logging.StreamHandler):\n"
     "    def emit(self, record):\n"
     "        begun.set()\n"
     "        time.sleep(0.02)\n"
     "        super().emit(record)\n"
     "logging.getLogger().addHandler(Slow(sys.stderr))\n"
     "logging.getLogger().setLevel(logging.INFO)",
     "i" * 200, [f"native record n={n}" for n in range(200)]),
], ids=["configured", "unconfigured", "slow-handler"])
def test_records_queued_as_the_interpreter_exits_are_delivered_once_in_order(tmp_path, configure, letters, shown):
    script = tmp_path / "exit.py"
    then = "assert begun.wait(30)" if "begun" in configure else ""
    script.write_text(EXITING_HOST.replace("CONFIGURE", configure).replace("LETTERS", repr(letters))
                      .replace("THEN", then))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    lines = [line for line in done.stderr.splitlines() if "native record" in line]
    assert len(lines) == len(shown) and all(line.endswith(text) for text, line in zip(shown, lines)), \
        done.stderr[-4000:]
    assert "delivery thread is still in a handler" not in done.stderr


def test_a_handler_that_never_returns_holds_up_the_exit_only_a_bounded_time(tmp_path):
    """The host's handler blocks the delivery thread for good: the exit waits for it a bounded time,
    says so, and the records still queued go to standard error instead of to that handler."""
    script = tmp_path / "stuck.py"
    script.write_text(EXITING_HOST.replace("CONFIGURE", textwrap.dedent("""
        import logging, threading
        entered = threading.Event()
        class Stuck(logging.Handler):
            def handle(self, record):  # without the handler's lock, which logging's own exit takes
                entered.set()
                threading.Event().wait()
        logging.getLogger("morva_test").addHandler(Stuck())
        testing.emit_log_natively("morva_test::exit", "w")
        assert entered.wait(30)  # the delivery thread took it, and stays
    """).strip()).replace("LETTERS", repr("www")).replace("THEN", ""))
    process = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    assert ended(process, "the exit with a handler that never returns") == 0
    said = process.stderr.read()
    assert "delivery thread is still in a handler" in said, said[-4000:]
    assert [line.rsplit(" ", 1)[-1] for line in said.splitlines() if "native record" in line] == \
        ["n=0", "n=1", "n=2"], said[-4000:]


CLOSING_HOST = textwrap.dedent("""
    import logging, os, socket, sys, tempfile, time
    import morva_edge, morva_persist

    class Slow(logging.Handler):  # slower than the lines come: some are always waiting as a close joins
        def emit(self, record):
            time.sleep(0.0002)

    logging.getLogger().setLevel(logging.DEBUG)
    logging.getLogger().addHandler(Slow())
""") + EDGE_ENGINE + textwrap.dedent("""
    for n in range(100):
        if n % 10 == 9:  # the engine too, now and then, with its edge's last lines still waiting
            engine.close()
            engine = morva_persist.Engine(f"sqlite:///{home}/node.db", "node-key", local_key_id="edge",
                                          local_key_path=seed)
        edge = morva_edge.init_edge_runtime(engine, os.path.join(home, "id"), listen_addr="127.0.0.1:0")
        host, port = edge.listen_addresses()["mesh"].rsplit(":", 1)
        socket.create_connection((host, int(port))).close()
        edge.close()
        del edge
    engine.close()
    sys.stdout.write("done\\n")
""")


def test_closing_an_edge_or_an_engine_with_its_lines_in_flight_a_hundred_times_never_deadlocks(tmp_path):
    script = tmp_path / "closing.py"
    script.write_text(CLOSING_HOST)
    process = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                               stderr=(tmp_path / "closing.err").open("w"), text=True)
    assert ended(process, "a hundred closes with lines in flight", 240) == 0, \
        (tmp_path / "closing.err").read_text()[-4000:]
    assert process.stdout.read() == "done\n"


NATIVE_WARNING_FIRST = textwrap.dedent("""
    import importlib.machinery, importlib.util, sys
    import morva_persist
    name, path = "_morva_persist_testing", morva_persist.__file__
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    testing = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(testing)
    testing.emit_log_natively("morva_test::first", "w")
    sys.stdout.write("done\\n")
""")


def test_a_host_that_never_imports_logging_exits_after_a_native_warning(tmp_path):
    """A host that imports neither logging nor threading: a native thread's WARNING makes the
    delivery thread import logging (and threading with it), and the host still exits, with the
    warning on standard error, instead of waiting at exit for the delivery thread as if it were
    the main thread."""
    script = tmp_path / "first.py"
    script.write_text(NATIVE_WARNING_FIRST)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "done\n"
    assert "native record" in done.stderr, done.stderr[-4000:]
