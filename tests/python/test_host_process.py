"""The host process around the two modules: exiting without teardown, forking with an engine or an
edge, bounded start-up waits and start-ups that cannot serve, the engine's configuration identity
and file release, thread-bound handles and the relay's private files.

The exit and fork cases are small host scripts run many times in parallel subprocesses: what they
guard against (a native thread touching a finalised interpreter, a child joining its parent's
threads) shows in some runs only."""

import fcntl
import os
import stat
import subprocess
import sys
import textwrap
import threading

import pytest

import morva_edge as me
import morva_persist as mp
from support import joined

RUNS = 50
# The runs' bound in all, within the test's own bound on the runner: a run that hangs is named.
RUNS_LIMIT = 480

_PRELUDE = """
import os, sys
import morva_persist as mp
data = os.environ["MORVA_DATA_DIR"]
def edge_engine():
    seed = os.path.join(data, "seed")
    with open(seed, "wb") as f:
        f.write(os.urandom(32))
    return mp.Engine(f"sqlite:///{data}/e.db", "k", local_key_id="edge-local", local_key_path=seed)
def start_edge(engine):
    import morva_edge as me
    return me.init_edge_runtime(engine, os.path.join(data, "id"), listen_addr="127.0.0.1:0",
                                agent_occurrence_key_id="occ-1")
"""

SCRIPTS = {
    # The verified feed awaited under asyncio, then a LoRa radio whose pumps are inside the host's
    # callbacks, a host thread, close and exit with the radio attached.
    "edge_feed_lora_thread": """
import asyncio, threading, time
edge = start_edge(edge_engine())
feed = edge.subscribe_feed()
async def read():
    try:
        await asyncio.wait_for(feed.__anext__(), 0.05)
    except asyncio.TimeoutError:
        pass
asyncio.run(read())
def read_cb(size):
    time.sleep(0.001)
    return b"\\x00"
edge.add_lora_node_channel_interface(read_cb, lambda data: None, 868100000, 125000, 17, 7, 5)
threading.Thread(target=time.sleep, args=(0.05,)).start()
time.sleep(0.05)
edge.close()
""",
    # The eviction sweeper running when the host exits with the engine open.
    "engine_budget_then_exit": """
engine = mp.Engine(f"sqlite:///{data}/e.db", "k")
engine.set_storage_budget_bytes(50)
engine.sweep_evictions_once()
""",
    # Children of an engine's process (one makes no call, one resets the engine), then of an
    # edge's process, whose edge refuses like the engine. Every child exits the normal way.
    "fork_engine_then_edge": """
def child_of(body, code):
    pid = os.fork()
    if pid == 0:
        sys.exit(body())
    if os.waitpid(pid, 0)[1] != 0:
        sys.exit(code)
engine = edge_engine()
child_of(lambda: 0, 10)
child_of(lambda: mp.reset_engine(), 11)
edge = start_edge(engine)
def refused():
    count = 0
    for call in (lambda: edge.dispatch_inbound_bytes(b"{}", "mesh"),
                 lambda: edge.build_signed_inbound_envelope("s", bytes(32), "d", "OpaqueEvent", "{}")):
        try:
            call()
        except mp.EngineUsedAcrossFork as error:
            count += "but used in pid" in str(error)
    return 0 if count == 2 else 3
child_of(refused, 12)
""",
    # Daemon host threads inside an edge call that waits on the transport, and inside an engine
    # call, when the interpreter exits.
    "daemon_threads_inside_calls_at_exit": """
import threading, time
engine = edge_engine()
edge = start_edge(engine)
def dispatch():
    while True:
        edge.dispatch_inbound_bytes(b"{}", "mesh")
def lookup():
    while True:
        engine.lookup_public_key("nobody")
for body in (dispatch, dispatch, lookup):
    threading.Thread(target=body, daemon=True).start()
time.sleep(0.05)
""",
    # An opaque request whose Python handler is still running (and never returns by itself) when
    # the script ends.
    # A host that logs at DEBUG leaves with engine and edge busy: what the native side logs while
    # the interpreter finalises reaches standard error only at standard error's own level.
    "debug_logging_at_exit": """
import logging, threading
logging.basicConfig(level=logging.DEBUG, stream=sys.stdout)
engine = edge_engine()
edge = start_edge(engine)
def lookup():
    while True:
        engine.lookup_public_key("nobody")
threading.Thread(target=lookup, daemon=True).start()
""",
    "opaque_handler_running_at_exit": """
import base64, json, threading, time
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
import morva_edge as me
engine = edge_engine()
edge = me.init_edge_runtime(engine, os.path.join(data, "id"), listen_addr="127.0.0.1:0",
                            hybrid_policy="ed25519_fallback")
me_id = engine.register_self_federation_key("agent", "test-node")
seed = bytes(range(32))
raw = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
engine.add_peer_record_json(json.dumps({"key_id": "sender", "identity_type": "agent",
                                        "pubkey_ed25519_base64": base64.b64encode(raw).decode()}))
entered = threading.Event()
def handler(sender, payload):
    entered.set()
    while True:
        time.sleep(0.01)
edge.register_opaque_handler(3, handler)
request = edge.build_signed_inbound_envelope("sender", seed, me_id, "OpaqueRequest",
                                             json.dumps({"kind": 3, "payload": [1]}))
threading.Thread(target=edge.dispatch_inbound_bytes, args=(request,), daemon=True).start()
if not entered.wait(20):
    sys.exit(4)
""",
}


# One interpreter start per script (a sanitizer build's is slow): the runner imports the modules
# once, then forks each run from that state. A run is a whole host process of its own: it builds
# what its script says in its own data directory and leaves through the interpreter's normal exit
# (atexit, finalisation, the C exit) like any host. Six runs at a time.
_RUNNER = """
import os, sys, time
import morva_edge, morva_persist
body, base, runs, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
failed, running = [], {}
deadline = time.monotonic() + limit
def reap():
    # One run's end; at the deadline every run still going hung: killed, and counted by its number.
    while time.monotonic() < deadline:
        pid, status = os.waitpid(-1, os.WNOHANG)
        if pid:
            run = running.pop(pid)
            if status != 0:
                failed.append((run, status))
            return
        time.sleep(0.01)
    for pid, run in running.items():
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        failed.append((run, "still running at the deadline"))
    running.clear()
for run in range(runs):
    if time.monotonic() >= deadline:
        break
    while len(running) >= 6:
        reap()
    data = os.path.join(base, f"run-{run}")
    os.mkdir(data)
    pid = os.fork()
    if pid == 0:
        os.environ["MORVA_DATA_DIR"] = data
        exec(compile(body, "host-script", "exec"), {"__name__": "__main__"})
        sys.exit(0)
    running[pid] = run
while running:
    reap()
print(failed)
sys.exit(1 if failed else 0)
"""


@pytest.mark.parametrize("name", sorted(SCRIPTS))
def test_host_script_exits_cleanly_every_time(name, tmp_path):
    body = _PRELUDE + textwrap.dedent(SCRIPTS[name])
    done = subprocess.run([sys.executable, "-c", _RUNNER, body, str(tmp_path), str(RUNS), str(RUNS_LIMIT)],
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"runs that failed (run, wait status): {done.stdout}\n{done.stderr[-4000:]}"
    native = [line for line in done.stderr.splitlines() if "] [debug] " in line or "] [trace] " in line]
    assert not native, native[:5]


# ---- a closed edge ----

def test_a_closed_edge_refuses_calls_as_a_closed_engine_does(sqlite_edge_engine, tmp_path):
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0",
                                agent_occurrence_key_id="occ-1")
    edge.close()
    for call in (lambda: edge.send_opaque_request("peer", 1, b"x", timeout_ms=1000),
                 lambda: edge.send_opaque_event("peer", 1, b"x"),
                 lambda: edge.dispatch_inbound_bytes(b"{}", "mesh"),
                 lambda: edge.knows_peer("peer"),
                 lambda: edge.register_opaque_handler(1, print),
                 lambda: edge.__enter__()):
        with pytest.raises(mp.EngineClosed) as raised:
            call()
        assert str(raised.value) == "edge has been closed — start a new edge with init_edge_runtime(...)"
    # Closing stays idempotent, and the engine is still given.
    assert edge.close() is None
    assert edge.__exit__(None, None, None) is None
    assert edge.engine() is sqlite_edge_engine


# ---- start-ups that wait or cannot serve ----

def test_a_held_bootstrap_lock_is_waited_for_a_bounded_time(data_dir, sqlite_dsn):
    lock_path = data_dir / ".persist-bootstrap.lock"
    with open(lock_path, "w") as held:  # another open file: flock conflicts within one process too
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(mp.TransientBackendError) as raised:  # the start-up that holds it ends
            mp.Engine(sqlite_dsn, "test-node-key")
    assert str(raised.value) == raised.value.token == "engine_open_backend"
    (text,) = raised.value.__notes__
    assert text.startswith("bootstrap lock: ") and str(lock_path) in text
    assert f"pid {os.getpid()}" in text


def test_tls_files_that_do_not_exist_fail_the_start(sqlite_edge_engine, tmp_path):
    missing = tmp_path / "absent-cert.pem"
    key = tmp_path / "absent-key.pem"
    with pytest.raises(RuntimeError, match=str(missing)):
        me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0",
                             agent_occurrence_key_id="occ-1", https_listen_addr="127.0.0.1:0",
                             https_tls_cert_path=str(missing), https_tls_key_path=str(key), disable_mesh=True)


# ---- the engine's identity and files ----

def test_same_key_ids_with_other_key_files_are_a_mismatch(sqlite_dsn, data_dir):
    first, second = data_dir / "first.seed", data_dir / "second.seed"
    first.write_bytes(os.urandom(32))
    second.write_bytes(os.urandom(32))
    engine = mp.Engine(sqlite_dsn, "test-node-key", local_key_id="local", local_key_path=str(first))
    same = mp.Engine(sqlite_dsn, "test-node-key", local_key_id="local",
                     local_key_path=str(data_dir / "." / "first.seed"))  # one file, another spelling
    assert same.is_closed is False
    with pytest.raises(mp.EngineConfigMismatch):
        mp.Engine(sqlite_dsn, "test-node-key", local_key_id="local", local_key_path=str(second))
    engine.close(force=True)


def _open_files():
    fds = f"/proc/{os.getpid()}/fd"
    paths = set()
    for fd in os.listdir(fds):
        try:
            paths.add(os.readlink(os.path.join(fds, fd)))
        except OSError:
            pass
    return paths


def test_close_releases_the_database_files(sqlite_dsn, data_dir):
    db = str(data_dir / "engine.db")
    engine = mp.Engine(sqlite_dsn, "test-node-key")
    other = engine.engine_handle()
    assert db in _open_files()
    engine.close(force=True)
    assert engine.is_closed and other.is_closed
    assert not [p for p in _open_files() if p.startswith(db)]


# ---- thread-bound handles ----

def test_the_replication_handle_belongs_to_its_thread(sqlite_edge_engine, tmp_path):
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0",
                                agent_occurrence_key_id="occ-1")
    handle = edge.start_replication([("p", "key")], cadence_seconds=3600, key_publish_set=[])
    caught = []

    def other():
        for call in (lambda: handle.registered_count(), lambda: handle.set_peers([]), lambda: handle.stop()):
            try:
                call()
            except BaseException as error:  # the binding layer's fault exception
                caught.append(str(error))

    thread = threading.Thread(target=other)
    thread.start()
    joined(thread, "the other thread's calls")
    assert caught == ["morva_edge.ReplicationHandle is unsendable, but sent to another thread"] * 3
    assert handle.registered_count() == 1
    handle.stop()


# ---- the relay's private files ----

def test_the_relay_keeps_its_identity_private_and_removes_it(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    relay = me.RelayNode.with_synthetic_node(bytes(16))
    [directory] = [p for p in tmp_path.iterdir() if p.name.startswith("morva-edge-pyrelay-")]
    identity = directory / "transport_identity"
    assert stat.S_IMODE(directory.stat().st_mode) == 0o700
    assert stat.S_IMODE(identity.stat().st_mode) == 0o600
    del relay
    assert not directory.exists()


# ---- one transport-binding default ----

def test_the_transport_binding_default_is_the_strict_one():
    import inspect
    default = inspect.signature(me.init_edge_runtime).parameters["transport_binding_enforcement"].default
    assert default == "require_transport_binding"


# How a host process with the modules loaded ends, and what it says on standard error: an exit()
# made by native code, or an abort in a dependency, names itself; Python's own exit says nothing.
@pytest.mark.parametrize(
    "ending, status, says",
    [
        ("import ctypes; ctypes.CDLL(None).exit(3)", 3, "the process is ending by a call to exit() while the Python interpreter still runs"),
        ("import os; os.abort()", -6, "morva: fatal signal SIGABRT on thread"),
        ("import sys; sys.exit(3)", 3, None),
    ],
    ids=["native exit", "abort", "python exit"],
)
def test_a_process_that_ends_says_why(ending, status, says):
    script = "import morva_persist, morva_edge\n" + ending + "\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stderr
    if says is None:
        assert "morva:" not in done.stderr, done.stderr
    else:
        assert says in done.stderr, done.stderr
