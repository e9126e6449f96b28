"""Shared fixtures: the module under test and, in test builds, its test-only companion module
`_morva_persist_testing`, which lives in the same library file and is loaded from it by name."""

import logging
import os
import subprocess
import time

import pytest


def _worker_database():
    """Under pytest-xdist each worker gets a database of its own on the test cluster (created
    afresh), so that suites counting rows never see another worker's."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    dsn = os.environ.get("MORVA_TEST_PG_DSN")
    if not worker or not dsn or dsn.startswith(("postgresql://", "postgres://")):
        return
    name = f"morva_{worker}"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    for statement in (f"DROP DATABASE IF EXISTS {name}", f"CREATE DATABASE {name}"):
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", dsn, "-c", statement],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL, env=env, timeout=60)
    pairs = [item for item in dsn.split() if not item.startswith("dbname=")]
    os.environ["MORVA_TEST_PG_DSN"] = " ".join(pairs + [f"dbname={name}"])


_worker_database()

import morva_persist  # noqa: E402
from support import as_postgres_url, require_testing_module  # noqa: E402


@pytest.fixture
def mp():
    return morva_persist


@pytest.fixture
def testing():
    return require_testing_module()


class NativeLog:
    """The records of the native loggers that reached Python's `logging` (INFO and up)."""

    def __init__(self, caplog):
        self._caplog = caplog

    def take(self):
        """The messages logged since the last take, one a line; the capture is emptied."""
        text = "".join(record.getMessage() + "\n" for record in self._caplog.records)
        self._caplog.clear()
        return text

    def take_when(self, holds, seconds=10.0):
        """What `take` gives, gathered until `holds(text)` or `seconds` pass: the native lines reach
        Python on a delivery thread of their own, so a line logged before a call returns may come
        just after it."""
        text = self.take()
        deadline = time.monotonic() + seconds
        while not holds(text) and time.monotonic() < deadline:
            time.sleep(0.02)
            text += self.take()
        return text


@pytest.fixture
def native_log(caplog):
    caplog.set_level(logging.INFO)
    return NativeLog(caplog)


# ---- engines ----
#
# Every engine fixture gives the test its own data directory (MORVA_DATA_DIR: the keyring's seed
# files and the bootstrap lock live there) and resets the process's engine afterwards, so each
# test starts without one. `signing_key_id` is the keyring key the engine signs with.

SIGNING_KEY_ID = "test-node-key"


@pytest.fixture(autouse=True)
def _reset_engine_after_test():
    yield
    morva_persist.reset_engine()


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    path = tmp_path / "data"
    path.mkdir()
    monkeypatch.setenv("MORVA_DATA_DIR", str(path))
    return path


@pytest.fixture
def sqlite_dsn(data_dir):
    return f"sqlite:///{data_dir}/engine.db"


@pytest.fixture
def sqlite_engine(sqlite_dsn):
    """An Engine on a fresh SQLite file under a temporary data directory."""
    engine = morva_persist.Engine(sqlite_dsn, SIGNING_KEY_ID)
    yield engine
    engine.close(force=True)


@pytest.fixture
def pg_dsn():
    dsn = os.environ.get("MORVA_TEST_PG_DSN")
    if not dsn:
        pytest.skip("MORVA_TEST_PG_DSN is not set")
    return as_postgres_url(dsn)


@pytest.fixture
def pg_engine(pg_dsn, data_dir):
    """An Engine on the test PostgreSQL database (MORVA_TEST_PG_DSN), keyring in a temporary data dir."""
    engine = morva_persist.Engine(pg_dsn, SIGNING_KEY_ID)
    yield engine
    engine.close(force=True)


def _edge_engine(dsn, data_dir):
    # An edge derives its federation key from an Ed25519 key: the engine gets a local one.
    seed = data_dir / "edge-local.seed"
    if not seed.exists():
        seed.write_bytes(os.urandom(32))
    return morva_persist.Engine(dsn, SIGNING_KEY_ID, local_key_id="edge-local", local_key_path=str(seed))


@pytest.fixture(params=["sqlite", "postgres"])
def edge_engine(request, data_dir):
    """An Engine an edge can start on (a local Ed25519 key), on SQLite and on PostgreSQL."""
    dsn = request.getfixturevalue("sqlite_dsn" if request.param == "sqlite" else "pg_dsn")
    engine = _edge_engine(dsn, data_dir)
    yield engine
    engine.close(force=True)


@pytest.fixture
def sqlite_edge_engine(sqlite_dsn, data_dir):
    """The SQLite form of edge_engine."""
    engine = _edge_engine(sqlite_dsn, data_dir)
    yield engine
    engine.close(force=True)


@pytest.fixture(params=["sqlite", "postgres"])
def any_engine(request):
    """The same test on an SQLite engine and on a PostgreSQL one."""
    name = "sqlite_engine" if request.param == "sqlite" else "pg_engine"
    return request.getfixturevalue(name)
