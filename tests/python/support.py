"""What the Python suites share: the test PostgreSQL cluster as they reach it (its URL for
Engine(...), the backend parameters of a table that runs on both databases, plain SQL through psql)
and the small checks and values every table of cases uses."""

import base64
import functools
import importlib.machinery
import importlib.util
import json
import os
import socket
import subprocess
import urllib.parse
import uuid

import pytest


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
    """The test-hooks module; a case that needs it cannot run in a build without the hooks."""
    testing = testing_module()
    if testing is None:
        pytest.skip("this build has no test hooks (MORVA_TEST_HOOKS)")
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


def pg_sql(statement):
    """Runs one statement on the test cluster; returns its rows as lines of text."""
    # psql is a plain program: the sanitizer runtime preloaded into the interpreter is not for it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                          os.environ["MORVA_TEST_PG_DSN"], "-c", statement],
                         check=True, capture_output=True, text=True, stdin=subprocess.DEVNULL, env=env,
                         timeout=60).stdout
    return [line for line in out.splitlines() if line]


def unique(prefix):
    """A name no other test (or earlier run on the shared database) uses."""
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def b64(data):
    return base64.b64encode(data).decode()


def refused(call, exception, message):
    """`call` raises `exception` with exactly `message` (or, for a message ending ": ", one that
    starts with it)."""
    with pytest.raises(exception) as raised:
        call()
    text = str(raised.value)
    assert text == message or (message.endswith(": ") and text.startswith(message)), text


def free_port():
    """A loopback TCP port nothing listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pubkey_of(seed):
    """The raw Ed25519 public key of a 32-byte seed."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.from_private_bytes(seed)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def register_key(engine, key_id, pubkey, identity_type="agent"):
    """Adds a peer row for `key_id`; `pubkey` is the raw Ed25519 key or its base64 text."""
    pubkey_b64 = pubkey if isinstance(pubkey, str) else b64(pubkey)
    engine.add_peer_record_json(json.dumps({"key_id": key_id, "identity_type": identity_type,
                                            "pubkey_ed25519_base64": pubkey_b64}))
