"""What the Python suites share: the test PostgreSQL cluster as they reach it (its URL for
Engine(...), the backend parameters of a table that runs on both databases, plain SQL through psql)
and the small checks and values every table of cases uses."""

import base64
import contextlib
import functools
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid
from datetime import timezone

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))


def as_postgres_url(dsn):
    """Engine(...) takes a postgresql:// URL; the test cluster's DSN may be libpq key=value pairs."""
    if dsn.startswith(("postgresql://", "postgres://")):
        return dsn
    pairs = dict(item.split("=", 1) for item in dsn.split())
    user = urllib.parse.quote(pairs.pop("user", ""), safe="")
    password = pairs.pop("password", None)
    dbname = urllib.parse.quote(pairs.pop("dbname", ""), safe="")
    credentials = user + (":" + urllib.parse.quote(password, safe="") if password is not None else "")
    query = urllib.parse.urlencode(pairs)
    return f"postgresql://{credentials}@/{dbname}" + (f"?{query}" if query else "")


def pg_url():
    """The test cluster's URL, or None when MORVA_TEST_PG_DSN is not set."""
    dsn = os.environ.get("MORVA_TEST_PG_DSN", "")
    return as_postgres_url(dsn) if dsn else None


@functools.cache
def testing_module():
    """`_morva_persist_testing` from the library file of morva_persist, or None in a build without
    test hooks."""
    import morva_persist
    path = morva_persist.__file__
    name = "_morva_persist_testing"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except ImportError:
        return None
    return module


def require_testing_module():
    """The test-hooks module. Every build the suites run against has it (MORVA_TESTS turns the hooks
    on), so its absence is a fault of the build, not a case to pass over."""
    testing = testing_module()
    if testing is None:
        pytest.fail("this build has no test hooks (MORVA_TEST_HOOKS): build it with MORVA_TESTS on")
    return testing


def sqlite_sql(path, sql):
    """Runs `sql` on the engine's SQLite file through the engine's own SQLite library and returns
    the last statement's rows. Never Python's sqlite3 module on a file the engine has open: a
    second SQLite library in one process breaks the engine's locks and loses its writes."""
    return require_testing_module().sqlite_execute(str(path), sql)


# The parameters of a fixture that runs a test on SQLite and on the test cluster.
BACKENDS = [
    "sqlite",
    pytest.param("postgres", marks=pytest.mark.skipif(pg_url() is None, reason="MORVA_TEST_PG_DSN is not set")),
]


def pg_dsn_of(database):
    """The test cluster's DSN with `database` for its database."""
    pairs = [p for p in os.environ["MORVA_TEST_PG_DSN"].split() if not p.startswith("dbname=")]
    return " ".join(pairs + [f"dbname={database}"])


def pg_sql(statement, database=None):
    """Runs one statement on the test cluster (on `database` when given); returns its rows as lines
    of text."""
    # psql is a plain program: the sanitizer runtime preloaded into the interpreter is not for it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                          pg_dsn_of(database) if database else os.environ["MORVA_TEST_PG_DSN"], "-c", statement],
                         check=True, capture_output=True, text=True, stdin=subprocess.DEVNULL, env=env,
                         timeout=60).stdout
    return [line for line in out.splitlines() if line]


# ---- a database that goes away ----------------------------------------------------------------


class CuttableProxy:
    """Forwards loopback TCP connections to the test cluster's Unix socket until `cut`, which
    closes every connection and stops listening."""

    def __init__(self, socket_path):
        self.socket_path = socket_path
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.open = []
        self.down = False  # while set, a new connection is closed at once (a server that is down)
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                down = self.down
            if down:
                client.close()
                continue
            server = socket.socket(socket.AF_UNIX)
            try:
                server.connect(self.socket_path)
            except OSError:  # the server itself refused: so does the proxy
                server.close()
                client.close()
                continue
            # Looked at again and counted in under one lock: a `kill` since the first look cuts this
            # one too.
            with self.lock:
                down = self.down
                if not down:
                    self.open += [client, server]
            if down:
                server.close()
                client.close()
                continue
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def kill(self):
        """Like a server killed: every connection cut, new ones refused until `restart`."""
        with self.lock:
            self.down = True
            opened, self.open = self.open, []
        for s in opened:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def restart(self):
        with self.lock:
            self.down = False

    def cut(self):
        self.listener.close()
        with self.lock:
            for s in self.open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


def dsn_pairs(dsn):
    """The key=value pairs of a DSN written either way (libpq's pairs or a postgresql:// URL)."""
    if not dsn.startswith(("postgresql://", "postgres://")):
        return dict(item.split("=", 1) for item in dsn.split())
    url = urllib.parse.urlsplit(dsn)
    pairs = {key: values[-1] for key, values in urllib.parse.parse_qs(url.query).items()}
    for key, value in (("host", url.hostname), ("port", url.port), ("user", url.username),
                       ("password", url.password), ("dbname", url.path.lstrip("/"))):
        if value:
            pairs.setdefault(key, urllib.parse.unquote(str(value)))
    return pairs


def proxied_dsn():
    """(proxy, DSN through it) to the test cluster."""
    dsn = os.environ.get("MORVA_TEST_PG_DSN")
    if not dsn:
        pytest.skip("MORVA_TEST_PG_DSN is not set")
    pairs = dsn_pairs(dsn)
    if not pairs.get("host", "").startswith("/"):
        pytest.fail("MORVA_TEST_PG_DSN must name the cluster's socket directory as its host")
    proxy = CuttableProxy(os.path.join(pairs["host"], f".s.PGSQL.{pairs.get('port', '5432')}"))
    pairs.update(host="127.0.0.1", port=str(proxy.port), sslmode="disable", connect_timeout="5")
    return proxy, as_postgres_url(" ".join(f"{k}={v}" for k, v in pairs.items()))


def wait_for(predicate, seconds=20.0, poll=0.05):
    """Polls `predicate` until it holds; its last answer once `seconds` have passed. The bound
    only keeps a failing test from hanging: what a test waits for is the event, not the time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(poll)
    return predicate()


# ---- bounded waits ------------------------------------------------------------------------------
#
# Every wait of a test ends at a bound and fails naming what it waited for; the bound only keeps a
# hanging test from holding its worker, never a measure of speed.

def native_stacks(pid):
    """Every thread's native stack of process `pid` (this one too), where gdb is there to take them:
    what a call that never ends waits on."""
    if not shutil.which("gdb"):
        return "(no gdb for the native stacks)"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    try:
        done = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"], capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, env=env, timeout=120)
    except subprocess.TimeoutExpired:
        return "(gdb took no stacks within 120 s)"
    return done.stdout[-20000:]


def joined(thread, what, seconds=120):
    """Waits for `thread` to end; one still running after `seconds` fails the test naming `what`,
    with this process's native stacks."""
    thread.join(seconds)
    if thread.is_alive():
        pytest.fail(f"{what}: still running after {seconds} s\n{native_stacks(os.getpid())}")


def joined_all(threads, what, seconds=120):
    """joined for each of `threads`, within one bound in all."""
    deadline = time.monotonic() + seconds
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    if any(thread.is_alive() for thread in threads):
        alive = sum(thread.is_alive() for thread in threads)
        pytest.fail(f"{what}: {alive} of {len(threads)} threads still running after {seconds} s\n"
                    f"{native_stacks(os.getpid())}")


def ended(process, what, seconds=60):
    """The exit status of `process` (a Popen), which must end within `seconds`; one that does not is
    killed and fails the test naming `what`."""
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        stacks = native_stacks(process.pid)
        process.kill()
        process.wait(60)
        pytest.fail(f"{what}: process {process.pid} still running after {seconds} s\n{stacks}")


def _pipe_text(stream, seconds):
    """What `stream` (a pipe) holds, read from its descriptor until its end or a quiet `seconds`."""
    said = b""
    while select.select([stream], [], [], seconds)[0]:
        more = os.read(stream.fileno(), 65536)
        if not more:
            break
        said += more
    return said.decode(errors="replace")


def said_line(process, line, what, seconds=60):
    """Reads the standard output of `process` (a Popen with stdout=PIPE) from its descriptor until a
    line `line` came; a process that ended first, or said no such line within `seconds`, fails the
    test naming `what`. Nothing is left in the pipe's object buffered past what it read."""
    said, deadline = b"", time.monotonic() + seconds
    wanted = line.encode()
    while wanted not in said.splitlines():
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            pytest.fail(f"{what}: no line {line!r} within {seconds} s; it said {said!r}")
        more = os.read(process.stdout.fileno(), 65536)
        if not more:
            ended_with = ended(process, f"{what} (its output closed)")
            errors = _pipe_text(process.stderr, 5) if process.stderr is not None else ""
            pytest.fail(f"{what}: ended ({ended_with}) before the line {line!r}; it said {said!r}\n{errors}")
        said += more
    return said.decode(errors="replace")


def reaped(pid, what, seconds=120):
    """The exit status of the forked child `pid` (os.waitpid's), which must end within `seconds`; one
    that does not is killed and fails the test naming `what`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return status
        time.sleep(0.01)
    stacks = native_stacks(pid)
    os.kill(pid, 9)
    os.waitpid(pid, 0)  # a SIGKILLed child ends at once
    pytest.fail(f"{what}: child {pid} still running after {seconds} s\n{stacks}")


# ---- what a test starts, stopped when its worker ends ---------------------------------------------

_STOP_WITH_OWNER = os.path.normpath(os.path.join(_HERE, "..", "..", "scripts", "lib", "stop_with_owner.py"))
_keeper = None


def _keeper_input():
    """The pipe to this process's keeper (scripts/lib/stop_with_owner.py), started on first use: it
    stops what is named to it when this process ends, however it ends."""
    global _keeper
    if _keeper is None or _keeper.poll() is not None:
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        _keeper = subprocess.Popen([sys.executable, _STOP_WITH_OWNER], stdin=subprocess.PIPE,
                                   text=True, env=env, start_new_session=True)
    return _keeper.stdin


def kept_for_worker(kind, what):
    """Names `what` (a "cluster" data directory, a "process" id, a "netns" name) to the keeper, which
    stops it should this process end first (a per-test bound ends a worker without its fixtures'
    cleanup). Returns the call that takes the name back, once the test stopped it itself."""
    line = f"{kind} {what}"
    keeper = _keeper_input()
    keeper.write(line + "\n")
    keeper.flush()

    def let_go():
        keeper.write(f"done {line}\n")
        keeper.flush()
    return let_go


@contextlib.contextmanager
def stopped_with_worker(kind, what):
    """kept_for_worker while the block runs, whose own cleanup stops `what`."""
    let_go = kept_for_worker(kind, what)
    try:
        yield
    finally:
        let_go()


def run_folder():
    """The test run's own folder (run.sh's MORVA_TEST_RUN_DIR, stopped and removed after the run), or
    None for the system's temporary one."""
    return os.environ.get("MORVA_TEST_RUN_DIR") or None


def unique(prefix):
    """A name no other test (or earlier run on the shared database) uses."""
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def unique_kind():
    """An opaque-event kind no other test uses. Events nobody took wait in the store for the first
    subscriber of their kind, and a worker's tests share one PostgreSQL database, so a subscriber
    of a fixed kind may be handed what an earlier test left there."""
    return (1 << 24) + uuid.uuid4().int % (1 << 30)


def b64(data):
    return base64.b64encode(data).decode()


def refused(call, exception, message, note=None):
    """`call` raises `exception` with exactly `message` (or, for a message ending ": ", one that
    starts with it); a bare kind token is also the exception's `token`. `note`, when given, is a
    part of the exception's note (what happened, what to do)."""
    with pytest.raises(exception) as raised:
        call()
    error = raised.value
    text = str(error)
    assert text == message or (message.endswith(": ") and text.startswith(message)), text
    if is_token(message):
        assert error.args[0] == message and getattr(error, "token", message) == message
    if note is not None:
        assert any(note in n for n in getattr(error, "__notes__", [])), getattr(error, "__notes__", None)
    return error


def is_refusal(error, token, note=""):
    """`error` is `token` (its text, its first argument and its `token`), its note starting with
    `note` (what happened, then what to do)."""
    assert str(error) == token and error.args[0] == token and error.token == token, error
    notes = getattr(error, "__notes__", [])
    assert any(n.startswith(note) for n in notes), notes
    return True


def is_token(text):
    """Whether `text` is a bare kind token ("federation_conflict")."""
    return re.fullmatch(r"[a-z][a-z0-9_]*", text) is not None


def token_match(token):
    """A `pytest.raises(match=...)` pattern for exactly `token` (the detail and the fix are the
    exception's note)."""
    return "^%s$" % re.escape(token)


# Ports for the listeners the tests start come from below the kernel's ephemeral range (from
# 32768 by default), where no outgoing connection takes its port, and each pytest-xdist worker
# has a slice of its own: a port chosen free cannot be taken by another test between the choice
# and the listener's bind.
_PORT_FLOOR, _PORT_SLICE = 20000, 180
_next_port = [0]


def free_port():
    """A loopback TCP port nothing listens on at the moment, this process's own to use."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    index = int(worker[2:]) if worker[2:].isdigit() else 0
    first = _PORT_FLOOR + (index % 70) * _PORT_SLICE
    for _ in range(_PORT_SLICE):
        port = first + _next_port[0] % _PORT_SLICE
        _next_port[0] += 1
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port in {first}-{first + _PORT_SLICE - 1}")


def pubkey_of(seed):
    """The raw Ed25519 public key of a 32-byte seed."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.from_private_bytes(seed)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def fresh_pubkey_b64():
    """The base64 text of a new Ed25519 public key (a real curve point, as the directory requires)."""
    return b64(pubkey_of(os.urandom(32)))


def key_granting_members(key_id, identity_type, identity_ref, valid_from, valid_until=None, roles=()):
    """The members a key record's envelope signs beside its own statement: the id and what the
    record grants. A record whose envelope leaves them out is stored as granting nothing."""
    return {"key_id": key_id, "identity_type": identity_type, "identity_ref": identity_ref,
            "valid_from": valid_from, "valid_until": valid_until, "roles": list(roles)}


def register_key(engine, key_id, pubkey, identity_type="agent"):
    """Adds a peer row for `key_id`; `pubkey` is the raw Ed25519 key or its base64 text."""
    pubkey_b64 = pubkey if isinstance(pubkey, str) else b64(pubkey)
    engine.add_peer_record_json(json.dumps({"key_id": key_id, "identity_type": identity_type,
                                            "pubkey_ed25519_base64": pubkey_b64}))


# ---- peer processes ----------------------------------------------------------------------------


class Peer:
    """A second process (edge_peer.py): one line per command, event lines kept aside. `seed` is the
    Ed25519 seed its federation key derives from."""

    def __init__(self, tmp_path, settings, env=None, name="peer"):
        data_dir = tmp_path / name  # a directory used before: the same node again
        data_dir.mkdir(exist_ok=True)
        self.data_dir = data_dir
        self.process = subprocess.Popen([sys.executable, os.path.join(_HERE, "edge_peer.py"), str(data_dir),
                                         json.dumps(settings)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=_HERE,
                                        env={**os.environ, **(env or {})})
        self._let_go = kept_for_worker("process", self.process.pid)
        self.events = []
        self.arrived_at = []  # time.monotonic() of each event line, beside `events`
        self.answers = []
        self.arrived = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.identity = self._next_answer(60)
        self.seed = (data_dir / "edge-local.seed").read_bytes()

    def _read(self):
        for line in self.process.stdout:
            record = json.loads(line)
            with self.arrived:
                if "event" in record:
                    self.arrived_at.append(time.monotonic())
                (self.events if "event" in record else self.answers).append(record)
                self.arrived.notify_all()

    def _next_answer(self, seconds):
        with self.arrived:
            assert self.arrived.wait_for(lambda: self.answers, seconds), "the peer process did not answer"
            return self.answers.pop(0)

    def ask(self, seconds=60, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return self._next_answer(seconds)

    def kill(self):
        """SIGKILL, as a crash: whatever it wrote before stays read."""
        self.process.kill()
        self.process.wait(60)
        self._let_go()

    def wait_events(self, count, seconds=20):
        with self.arrived:
            return self.arrived.wait_for(lambda: len(self.events) >= count, seconds)

    def close(self):
        if self.process.poll() is None:
            try:
                self.ask(seconds=30, op="quit")
            finally:
                self.process.stdin.close()
                self.process.wait(60)
                self._let_go()


# A line of a node's script of its own (`home` its folder, `os` imported): its Ed25519 and ML-DSA-65
# seeds, made there as `seeds`, each its owner's alone.
NODE_SEEDS = r'''
os.environ["MORVA_DATA_DIR"] = home
seeds = []
for name in ("ed.seed", "pq.seed"):
    seeds.append(os.path.join(home, name))
    with open(os.open(seeds[-1], os.O_WRONLY | os.O_CREAT, 0o600), "wb") as out:
        out.write(os.urandom(32))
'''


def own_identity(engine):
    key_id = engine.register_self_federation_key("agent", "test-node")
    return key_id, json.loads(engine.lookup_public_key(key_id))["pubkey_ed25519_base64"]


def peer_pair(engine, tmp_path):
    """This process's engine and a way to start peer processes, each peer and the engine knowing the
    other's federation key; the peers are closed when the generator ends."""
    key_id, pubkey = own_identity(engine)
    peers = []

    def make(settings, env=None):
        peer = Peer(tmp_path, settings, env)
        peers.append(peer)
        register_key(engine, peer.identity["key_id"], peer.identity["pubkey"])
        assert peer.ask(op="add_peer", key_id=key_id, pubkey=pubkey)["ok"]
        return peer

    yield engine, key_id, make
    for peer in peers:
        peer.close()


def start_and_prime(edge, peer, key_id):
    """Starts the peer's edge primed with this edge's transport, then primes this edge with the peer's."""
    started = peer.ask(op="start", prime={"key_id": key_id, "dest": edge.mesh_dest_hash_hex(),
                                          "ed25519": edge.transport_identity_pubkeys()["ed25519_pub_base64"]})
    assert started["ok"], started
    edge.prime_peer(peer.identity["key_id"], started["mesh_dest_hash_hex"],
                    started["transport_identity_pubkeys"]["ed25519_pub_base64"])


def rfc3339_utc(t):
    return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def signed_revocation(engine, revoked, when, effective=None):
    """A revocation of `revoked` by the engine's local key at `when`, both halves signed, as JSON text."""
    me = engine.local_derived_key_id()
    rid = str(uuid.uuid4())
    effective = effective or when
    envelope = {"revocation_id": rid, "revoked_key_id": revoked, "revoking_key_id": me,
                "revoked_at": rfc3339_utc(when), "effective_at": rfc3339_utc(effective),
                "scrub_timestamp": rfc3339_utc(when)}
    canonical = engine.canonicalize_envelope(json.dumps(envelope))
    ed = engine.local_sign(canonical)
    pq = engine.local_pqc_sign(canonical + ed)
    return json.dumps({"revocation": {
        "revocation_id": rid, "revoked_key_id": revoked, "revoking_key_id": me, "revoked_at": rfc3339_utc(when),
        "effective_at": rfc3339_utc(effective), "revocation_envelope": envelope,
        "original_content_hash": hashlib.sha256(canonical).hexdigest(),
        "scrub_signature_classical": base64.b64encode(ed).decode(),
        "scrub_signature_pqc": base64.b64encode(pq).decode(), "scrub_key_id": me,
        "scrub_timestamp": rfc3339_utc(when), "persist_row_hash": ""}})
