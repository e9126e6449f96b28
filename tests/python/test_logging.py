"""The native log as a Python host sees it: records in `logging` under the targets' dotted names,
fields in `extra`, levels checked natively, nothing on standard output."""

import logging
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import morva_persist  # noqa: F401  (loads the library, which routes its log to `logging`)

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
    home = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(__file__)))  # in the test's tmp_path
    os.environ["MORVA_DATA_DIR"] = home
    os.environ["MORVA_PERSIST_KEYRING_PATH_OK"] = "1"  # the data directory is a test's
    seed = os.path.join(home, "edge.seed")
    with open(os.open(seed, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
        f.write(os.urandom(32))
    engine = morva_persist.Engine(f"sqlite:///{home}/node.db", "node-key", local_key_id="edge", local_key_path=seed)
    first = morva_edge.init_edge_runtime(engine, os.path.join(home, "first"), listen_addr="127.0.0.1:0")
    second = morva_edge.init_edge_runtime(engine, os.path.join(home, "second"), listen_addr="127.0.0.1:0",
                                          bootstrap_peers=[first.listen_addresses()["mesh"]])
    deadline = time.monotonic() + 30
    while not connected.is_set() and time.monotonic() < deadline:
        time.sleep(0.05)  # a native thread's records reach Python on the main thread
    assert connected.is_set()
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
