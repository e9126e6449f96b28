"""A SQLite store beside its neighbours: children the host forks while one of its threads writes,
a reader in another process that holds a snapshot, a disk whose syncs fail.

The fork cases run in a host process of their own (forking a pytest worker would copy the
runner's threads too): a hung child shows as a child still running when the host's watch ends."""

import subprocess
import sys
import textwrap

import pytest

# A fork script's reaping of its children (its module imports os and time).
_WATCH = """
def watch(pids, limit=120):
    # Reaps the children; one still running at the end hung (it is killed, and counted).
    until = time.monotonic() + limit
    failed = []
    while pids and time.monotonic() < until:
        for pid in list(pids):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                pids.remove(pid)
                if status != 0:
                    failed.append(("status", status))
        time.sleep(0.01)
    for pid in pids:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        failed.append(("hung", pid))
    return failed
"""

_FORK_PRELUDE = """
import base64, json, os, sys, threading, time, uuid
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
import morva_persist as mp
dsn = sys.argv[1]
# Made before any thread starts: the key module imports lazily, and an import a parent thread is
# inside at a fork holds its lock in the child for ever (Python's, not the engine's).
KEYS = [base64.b64encode(Ed25519PrivateKey.generate().public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode() for _ in range(64)]
def write(engine):
    key = KEYS[uuid.uuid4().int % len(KEYS)]
    engine.add_peer_record_json(json.dumps({"key_id": "peer-" + uuid.uuid4().hex, "identity_type": "agent",
                                            "pubkey_ed25519_base64": key}))
def child_body():
    mp.reset_engine()
    engine = mp.Engine(dsn, "test-node-key")
    write(engine)
    engine.close(force=True)
parent = mp.Engine(dsn, "test-node-key")
stop = threading.Event()
def keep_writing():
    while not stop.is_set():
        write(parent)
# Daemons: a round that raises ends the script at once, not when the test times it out.
writers = [threading.Thread(target=keep_writing, daemon=True) for _ in range(2)]
for thread in writers:
    thread.start()
def writers_stopped(limit=120):
    # The writers told to stop; one still writing at the end hung, and is counted.
    stop.set()
    until = time.monotonic() + limit
    for thread in writers:
        thread.join(max(0.0, until - time.monotonic()))
    return [("writer hung", limit)] if any(thread.is_alive() for thread in writers) else []
""" + _WATCH

_FORK_SCRIPTS = {
    # 32 children, four at a time, each forked while the parent's threads write.
    "forked_children": """
failed, running = [], []
for n in range(32):
    time.sleep(0.005 * (n % 5))
    pid = os.fork()
    if pid == 0:
        try:
            child_body()
        except BaseException as error:
            print(f"child {n}: {error!r} {getattr(error, '__notes__', '')}", file=sys.stderr)
            os._exit(3)
        os._exit(0)
    running.append(pid)
    if len(running) == 4:
        failed += watch(running)
        running = []
failed += watch(running)
failed += writers_stopped()
print(failed)
sys.exit(1 if failed else 0)
""",
    # Fork pools whose initializer opens the child's own engine, while the parent writes.
    "fork_pools": """
import multiprocessing
engine = None
def init():
    global engine
    mp.reset_engine()
    engine = mp.Engine(dsn, "test-node-key")
def task(n):
    write(engine)
    return n
context = multiprocessing.get_context("fork")
results = []
for _ in range(6):
    with context.Pool(3, initializer=init) as pool:
        results.append(pool.map_async(task, range(6)).get(120))
stuck = writers_stopped()
print(stuck)
sys.exit(0 if results == [list(range(6))] * 6 and not stuck else 1)
""",
}


@pytest.mark.parametrize("name", sorted(_FORK_SCRIPTS))
def test_a_forked_child_opens_its_own_engine_while_a_parent_thread_writes(name, tmp_path):
    body = _FORK_PRELUDE + textwrap.dedent(_FORK_SCRIPTS[name])
    done = subprocess.run([sys.executable, "-c", body, f"sqlite:///{tmp_path}/store.db"], capture_output=True,
                          text=True, timeout=900, stdin=subprocess.DEVNULL, env=_env(tmp_path))
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr[-4000:]}"


# A fork while a parent thread is inside each kind of operation that takes a process-wide lock of
# the engine (one erasure at a time, the engine slot a construction holds through its migrations,
# the registries of connections and log lines): every child opens its own engine on the store,
# writes and closes. A child still running at the watch's end is named as hung with the operation.
_FORK_DURING_SCRIPT = _WATCH + """
import base64, hashlib, importlib.machinery, importlib.util, json, os, sys, threading, time, uuid
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
import morva_persist as mp
directory, operation = sys.argv[1], sys.argv[2]
dsn = f"sqlite:///{directory}/store.db"
KEY = base64.b64encode(Ed25519PrivateKey.generate().public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode()
EVENTS = 50_000
AGENT, SIGNER = "agent-erased", "key-erased"
def write(engine):
    engine.add_peer_record_json(json.dumps({"key_id": "peer-" + uuid.uuid4().hex, "identity_type": "agent",
                                            "pubkey_ed25519_base64": KEY}))
def put(engine, data):
    sha = hashlib.sha256(data).hexdigest()
    engine.store_blob_local_json(json.dumps({"sha256": sha, "body": {"inline": base64.b64encode(data).decode()}}))
# The engine's own SQLite library (through the test hooks), never a second one on its open file.
loader = importlib.machinery.ExtensionFileLoader("_morva_persist_testing", mp.__file__)
testing = importlib.util.module_from_spec(importlib.util.spec_from_file_location(
    "_morva_persist_testing", mp.__file__, loader=loader))
loader.exec_module(testing)
def fill_events():
    # Old events of one agent and key, written beside the engine (retention keeps a day of them).
    testing.sqlite_execute(f"{directory}/store.db",
        f"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {EVENTS - 1}) "
        "INSERT INTO trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, "
        "trace_level, payload, signing_key_id) SELECT 'trace-' || (i / 5), 'thought', 'THOUGHT_START', "
        "i % 5, strftime('%Y-%m-%dT%H:%M:%SZ', '2026-03-01', '+' || i || ' seconds'), "
        f"'{AGENT}', 'detailed', '{{}}', '{SIGNER}' FROM n")
mp.Engine(dsn, "test-node-key").close()  # the store made and migrated
mp.reset_engine()
parent = None if operation == "migration" else mp.Engine(dsn, "test-node-key")
opening = [dsn]  # the store a child opens
def prepare(n):
    if operation in ("erasure_by_hash", "erasure_by_key", "retention"):
        fill_events()
    elif operation == "eviction":
        parent.set_storage_budget_bytes(1 << 30)
        for _ in range(100):
            put(parent, os.urandom(16 << 10))
def run(n):
    if operation == "erasure_by_hash":
        parent.delete_traces_for_agent_id_hash(AGENT)
    elif operation == "erasure_by_key":
        parent.delete_traces_for_agent(AGENT, SIGNER, include_federation_key=True)
    elif operation == "retention":
        parent.set_retention("trace_events", 86400, "ts")
        parent.run_retention("2026-06-01T00:00:00Z")
    elif operation == "eviction":
        parent.set_storage_budget_bytes(16 << 10)
        parent.sweep_evictions_once()
    elif operation == "migration":
        # Each construction migrates a store of its own from nothing; a child opens that one too.
        opening[0] = f"sqlite:///{directory}/fresh-{n}.db"
        mp.Engine(opening[0], "test-node-key").close()
        mp.reset_engine()
    elif operation == "blob_put":
        put(parent, os.urandom(1 << 20))
inside = threading.Event()
stop = threading.Event()
# Held while the parent writes its events through the test hooks (outside the engine's calls, which
# a fork waits for): the forks fall beside the engine's own work.
filling = threading.Lock()
done = []
def keep_running():
    n = 0
    while not stop.is_set():
        with filling:
            prepare(n)
        inside.set()
        run(n)
        inside.clear()
        done.append(n)
        n += 1
worker = threading.Thread(target=keep_running, daemon=True)
worker.start()
def child():
    code = 3
    try:
        mp.reset_engine()
        engine = mp.Engine(opening[0], "test-node-key")
        write(engine)
        engine.close()
        code = 0
    except BaseException as error:
        print(f"child: {error!r} {getattr(error, '__notes__', '')}", file=sys.stderr, flush=True)
    os._exit(code)
CHILDREN, LIMIT = 12, 120
during, pids = 0, []
for n in range(CHILDREN):
    if not inside.wait(LIMIT):
        raise SystemExit(f"{operation}: the parent's operation never started again")
    time.sleep(0.02 * (n % 4))
    with filling:
        was_inside = inside.is_set()
        pid = os.fork()
        if pid == 0:
            child()
        during += was_inside and inside.is_set()
    pids.append(pid)
# ("hung", pid): its open, write or close did not end within LIMIT s.
failed = watch(pids, LIMIT)
stop.set()
worker.join(LIMIT)
if worker.is_alive():
    failed.append(f"the parent's {operation} did not end within {LIMIT} s")
print(json.dumps({"failed": failed, "forks_during": during, "runs": len(done)}))
"""


@pytest.mark.parametrize("operation", ["erasure_by_hash", "erasure_by_key", "retention", "eviction", "migration",
                                       "blob_put"])
def test_a_child_forked_during_an_operation_opens_writes_and_closes_its_own_engine(operation, tmp_path):
    import json
    done = subprocess.run([sys.executable, "-c", _FORK_DURING_SCRIPT, str(tmp_path), operation],
                          capture_output=True, text=True, timeout=900, stdin=subprocess.DEVNULL, env=_env(tmp_path))
    assert done.returncode == 0, f"{operation}: {done.stdout}\n{done.stderr[-4000:]}"
    said = json.loads(done.stdout.strip().splitlines()[-1])
    assert said["failed"] == [], f"{operation}: {said}\n{done.stderr[-4000:]}"
    # A long erasure is under way at the forks (the fork waits a second at most for a call).
    if operation.startswith("erasure"):
        assert said["forks_during"] > 0, f"{operation}: no fork fell inside an erasure: {said}"


def _env(tmp_path):
    import os
    env = dict(os.environ)
    env["MORVA_DATA_DIR"] = str(tmp_path)
    env["MORVA_PERSIST_KEYRING_PATH_OK"] = "1"
    return env


def _env_with_shim(tmp_path, source):
    # The host's environment with the C shim `source` built and preloaded after what run.sh preloads.
    import shutil
    if shutil.which("gcc") is None:
        pytest.skip("no C compiler to build the test's shim with")
    (tmp_path / "shim.c").write_text(source)
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", str(tmp_path / "shim.so"), str(tmp_path / "shim.c"),
                    "-ldl"], check=True, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    env = _env(tmp_path)
    env["LD_PRELOAD"] = ":".join(filter(None, [env.get("LD_PRELOAD"), str(tmp_path / "shim.so")]))
    return env


# ---- a reader in another process that holds one snapshot ----

LOG_LIMIT = 8 * 1024 * 1024

_READER = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN")
db.execute("SELECT count(*) FROM federation_keys").fetchall()
print("held", flush=True)
sys.stdin.readline()
db.execute("COMMIT")
"""


def _plain_env():
    import os
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONPATH")}


def _store_blob(engine, data):
    import hashlib
    import json
    from support import b64
    sha = hashlib.sha256(data).hexdigest()
    engine.store_blob_local_json(json.dumps({"sha256": sha, "body": {"inline": b64(data)}}))
    return sha


def test_a_reader_past_the_log_bound_has_writes_refused_then_the_log_is_copied_and_cut_back(
        mp, data_dir, monkeypatch, native_log):
    import os
    from support import said_line
    monkeypatch.setenv("MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES", str(LOG_LIMIT))
    path = data_dir / "engine.db"
    wal = str(path) + "-wal"
    engine = mp.Engine(f"sqlite:///{path}", "test-node-key")
    first = _store_blob(engine, os.urandom(1000))
    reader = subprocess.Popen([sys.executable, "-c", _READER, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=_plain_env())
    try:
        said_line(reader, "held", "the reader taking its snapshot")
        # What the log held as the reader began is not its hold: a loaded machine's checkpoint may
        # not have restarted the log by then.
        before_reader = os.path.getsize(wal)
        refused = None
        for _ in range(400):  # 100 MiB at most: far past the bound
            try:
                _store_blob(engine, os.urandom(256 * 1024))
            except mp.TransientBackendError as error:
                refused = error
                break
        assert refused is not None, "no write was refused beside the reader"
        (note,) = refused.__notes__
        assert note.startswith("log_held: ") and "held by a reader's snapshot" in note, note
        assert "disk" not in note.split("(")[0]
        # Refused at seven eighths of the bound: the last eighth is the writes' after the reader.
        held_log = os.path.getsize(wal)
        assert LOG_LIMIT - LOG_LIMIT // 8 <= held_log and held_log - before_reader < LOG_LIMIT + 4 * 1024 * 1024, (
            held_log, before_reader)
        assert "held by a reader's snapshot" in native_log.take()  # the hold's one line
        # Reads go on (their access counts not taken, and not logged each time), and a second
        # write is refused the same way.
        for _ in range(5):
            assert engine.has_blob_json(first) is True
        with pytest.raises(mp.TransientBackendError) as again:
            _store_blob(engine, os.urandom(1000))
        assert again.value.__notes__[0].startswith("log_held: ")
        assert os.path.getsize(wal) == held_log
        assert native_log.take() == ""
    finally:
        reader.stdin.write("\n")
        reader.stdin.close()
        assert reader.wait(60) == 0
    # The reader gone, the very next write is taken, and every one after it; the checkpoint
    # thread copies the log beside them and cuts its file back.
    import time
    for _ in range(20):
        _store_blob(engine, os.urandom(1000))
    until = time.monotonic() + 60
    while os.path.getsize(wal) >= 1024 * 1024:
        assert time.monotonic() < until, f"the log's file kept the reader's growth: {os.path.getsize(wal)} bytes"
        time.sleep(0.05)
    assert engine.has_blob_json(first) is True
    engine.close()


# A script's blob put (its module imports base64, hashlib and json).
_PUT = """
def put(engine, data):
    sha = hashlib.sha256(data).hexdigest()
    engine.store_blob_local_json(json.dumps({"sha256": sha, "body": {"inline": base64.b64encode(data).decode()}}))
    return sha
"""

# A script's engine on `path` holding one blob, `first`, beside `reader_script`'s snapshot, held.
_ENGINE_BESIDE_READER = """
engine = mp.Engine(f"sqlite:///{path}", "test-node-key")
first = put(engine, os.urandom(1000))
plain = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONPATH")}
reader = subprocess.Popen([sys.executable, "-c", reader_script, path], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True, env=plain)
assert reader.stdout.readline().strip() == "held"
"""

_NEXT_ENGINE_SCRIPT = """
import base64, hashlib, json, os, subprocess, sys, time
import morva_persist as mp
path, reader_script, how = sys.argv[1], sys.argv[2], sys.argv[3]
""" + _PUT + _ENGINE_BESIDE_READER + """
for _ in range(400):
    try:
        put(engine, os.urandom(256 * 1024))
    except mp.TransientBackendError as error:
        assert error.__notes__[0].startswith("log_held: "), error.__notes__
        break
else:
    raise SystemExit("no write was refused beside the reader")
def release():
    reader.stdin.write("\\n")
    reader.stdin.close()
    assert reader.wait(60) == 0
def next_engine_writes():
    # The next engine opens and takes writes (refused meanwhile only as held, until it has copied).
    engine = mp.Engine(f"sqlite:///{path}", "test-node-key")
    for _ in range(400):
        try:
            put(engine, os.urandom(1000))
            break
        except mp.TransientBackendError as error:
            assert error.__notes__[0].startswith("log_held: "), error.__notes__
            time.sleep(0.05)
    else:
        raise SystemExit("the next engine never took a write")
    assert engine.has_blob_json(first) is True
    engine.close()
if how == "forked_child":
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            mp.reset_engine()
            release()
            next_engine_writes()
            code = 0
        except BaseException as error:
            print(f"child: {error!r} {getattr(error, '__notes__', '')}", file=sys.stderr)
        os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0, "the forked child's engine did not open and write"
    engine.close()
else:
    if how == "released_then_closed":
        release()
    engine.close()
    mp.reset_engine()
    if how == "closed_then_released":
        release()
    next_engine_writes()
print("done")
"""


# The hold is the engine's that saw the log at its bound: the store's next engine in the process,
# or a forked child's own, starts without it, and holds again only on its own reading of the log.
@pytest.mark.parametrize("how", ["released_then_closed", "closed_then_released", "forked_child"])
def test_the_next_engine_on_a_store_closed_with_its_log_held_opens_and_writes(how, tmp_path):
    env = _env(tmp_path)
    env["MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES"] = str(LOG_LIMIT)
    done = subprocess.run([sys.executable, "-c", _NEXT_ENGINE_SCRIPT, str(tmp_path / "store.db"), _READER, how],
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL, env=env)
    assert done.returncode == 0 and done.stdout.strip() == "done", done.stderr[-4000:]


# Counts the pages the process's main thread (the host's calls) writes into the database file
# MORVA_SHIM_DB itself, a checkpoint's copy (a commit writes only the log).
_COPY_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
static long copied;
long morva_shim_db_writes(void) { return __atomic_load_n(&copied, __ATOMIC_SEQ_CST); }
static void count(int fd) {
  if (syscall(SYS_gettid) != getpid()) return;
  const char* db = getenv("MORVA_SHIM_DB");
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (db == NULL || n <= 0) return;
  target[n] = 0;
  if (strcmp(target, db) == 0) __atomic_add_fetch(&copied, 1, __ATOMIC_SEQ_CST);
}
ssize_t pwrite64(int fd, const void* buf, size_t size, off_t at) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (real == NULL) real = (ssize_t (*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  count(fd);
  return real(fd, buf, size, at);
}
ssize_t pwrite(int fd, const void* buf, size_t size, off_t at) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (real == NULL) real = (ssize_t (*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  count(fd);
  return real(fd, buf, size, at);
}
"""

# The pages a call copies of the log itself: none, the copy is the checkpoint thread's.
_CALLER_COPY_PAGES = 0
_USUAL_LOG_BYTES = 16 * 1024 * 1024

_READER_END_SCRIPT = """
import base64, ctypes, hashlib, json, os, subprocess, sys, time
import morva_persist as mp
path, reader_script, held, usual, caller_pages = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
""" + _PUT + _ENGINE_BESIDE_READER + """
shim = ctypes.CDLL(None)
shim.morva_shim_db_writes.restype = ctypes.c_long
wal = path + "-wal"
# About 25 MiB of log over the reader's life, far below the log's bound.
for _ in range(96):
    put(engine, os.urandom(256 * 1024))
    time.sleep(held / 96)
grown = os.path.getsize(wal)
assert grown > usual, grown
reader.stdin.write("\\n")
reader.stdin.close()
assert reader.wait(60) == 0
# The call right after the reader copies nothing itself; the held log is the checkpoint thread's
# to copy, beside the calls.
before = shim.morva_shim_db_writes()
put(engine, os.urandom(1000))
by_the_call = shim.morva_shim_db_writes() - before
assert by_the_call <= caller_pages, f"the call after the reader copied {by_the_call} pages of the log itself"
# And with no call after it, the log's file is back to its usual size within seconds.
until = time.monotonic() + 30
while os.path.getsize(wal) >= usual:
    assert time.monotonic() < until, f"the log's file kept {os.path.getsize(wal)} bytes of its {grown}"
    time.sleep(0.05)
assert engine.has_blob_json(first) is True
put(engine, os.urandom(1000))
engine.close()
print("done")
"""


@pytest.mark.parametrize("held", [10, 60])
def test_after_a_reader_below_the_bound_the_log_is_copied_beside_the_calls_and_cut_back(held, tmp_path):
    env = _env_with_shim(tmp_path, _COPY_SHIM)
    path = tmp_path / "store.db"
    env["MORVA_SHIM_DB"] = str(path)
    done = subprocess.run([sys.executable, "-c", _READER_END_SCRIPT, str(path), _READER, str(held),
                           str(_USUAL_LOG_BYTES), str(_CALLER_COPY_PAGES)],
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL, env=env)
    assert done.returncode == 0 and done.stdout.strip() == "done", done.stderr[-4000:]


def test_a_log_bound_below_its_floor_is_refused_at_the_open(mp, data_dir, monkeypatch):
    for value in ("1000", "lots", "-5"):
        monkeypatch.setenv("MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES", value)
        with pytest.raises(mp.EngineSetupError) as raised:
            mp.Engine(f"sqlite:///{data_dir}/engine.db", "test-node-key")
        said = " ".join([str(raised.value), *getattr(raised.value, "__notes__", [])])
        assert "MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES must be a whole number of bytes, at least 1048576" in said
        mp.reset_engine()


# ---- a disk whose syncs fail ----

# Fails fsync and fdatasync with the errno MORVA_SHIM_ERRNO while the file MORVA_SHIM_TRIGGER
# exists; with MORVA_SHIM_CALLER set, only those of the process's main thread (the host's calls,
# never the store's own threads), so that the failing sync falls inside a caller's call.
_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
static int failing(void) {
  const char* trigger = getenv("MORVA_SHIM_TRIGGER");
  if (trigger == NULL || access(trigger, F_OK) != 0) return 0;
  if (getenv("MORVA_SHIM_CALLER") != NULL && syscall(SYS_gettid) != getpid()) return 0;
  const char* code = getenv("MORVA_SHIM_ERRNO");
  errno = code != NULL ? atoi(code) : EIO;
  return 1;
}
int fsync(int fd) {
  static int (*real)(int);
  if (failing()) return -1;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}
int fdatasync(int fd) {
  static int (*real)(int);
  if (failing()) return -1;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return real(fd);
}
"""

_SYNC_SCRIPT = """
import hashlib, json, logging, os, sys, base64
import morva_persist as mp
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(message)s")
path, trigger = sys.argv[1], sys.argv[2]
""" + _PUT + """
engine = mp.Engine(f"sqlite:///{path}", "test-node-key")
first = put(engine, os.urandom(1000))
open(trigger, "w").close()
refused = None
for _ in range(400):
    try:
        put(engine, os.urandom(256 * 1024))
    except mp.PersistError as error:
        refused = error
        break
os.unlink(trigger)
assert refused is not None, "no write was refused after the failed sync"
assert isinstance(refused, mp.PermanentBackendError), repr(refused)
note = refused.__notes__[0]
assert note.startswith("sync_failed: ") and "a sync of the store's files failed (fsync of " in note, note
assert sys.argv[3] in note, note
# Refused for good while open, whatever the disk does now; reads go on.
for _ in range(3):
    try:
        put(engine, os.urandom(1000))
        raise SystemExit("a write was taken after the failed sync")
    except mp.PermanentBackendError as error:
        assert error.__notes__[0].startswith("sync_failed: ")
for _ in range(5):
    assert engine.has_blob_json(first) is True
engine.close()
# Reopened, the store takes writes again.
engine = mp.Engine(f"sqlite:///{path}", "test-node-key")
put(engine, os.urandom(1000))
assert engine.has_blob_json(first) is True
engine.close()
print("done")
"""


# "any": the next sync of the file fails, the checkpoint thread's or a caller's; "caller": one
# inside a caller's own call (its commit's), which that call is told as sync_failed.
@pytest.mark.parametrize("where", ["any", "caller"])
@pytest.mark.parametrize("errno_name", ["EIO", "ENOSPC"])
def test_a_failed_sync_stops_the_store_taking_writes_until_it_is_reopened(errno_name, where, tmp_path):
    import errno
    import os
    env = _env_with_shim(tmp_path, _SHIM)
    env["MORVA_SHIM_TRIGGER"] = str(tmp_path / "failing")
    env["MORVA_SHIM_ERRNO"] = str(getattr(errno, errno_name))
    if where == "caller":
        env["MORVA_SHIM_CALLER"] = "1"
    text = os.strerror(getattr(errno, errno_name))
    done = subprocess.run([sys.executable, "-c", _SYNC_SCRIPT, str(tmp_path / "store.db"), str(tmp_path / "failing"),
                           text], capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL, env=env)
    assert done.returncode == 0 and done.stdout.strip() == "done", done.stderr[-4000:]
    errors = [line for line in done.stderr.splitlines() if line.startswith("ERROR ")]
    assert len(errors) == 1 and "a sync of the store's files failed" in errors[0], errors
    # The reads after it are not each logged for the access count the store did not take.
    assert "blob access not counted" not in done.stderr, done.stderr[-4000:]
