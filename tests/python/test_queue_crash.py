"""A dispatcher killed with SIGKILL in the middle of its claims loses no queued row and delivers
none twice: a child process claims and delivers rows until it is killed; after the restart the
lapsed claims are swept back and a new dispatcher delivers the rest. On SQLite and on the test
PostgreSQL (MORVA_TEST_PG_DSN)."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timedelta, timezone

import pytest

from support import BACKENDS, ended, pg_sql, pg_url
from test_outbound_queue import Queue, open_engine

ROWS = 60
CLAIM_SECONDS = 1

CHILD = textwrap.dedent("""
    import os, sys, time, pathlib
    sys.path.insert(0, os.environ["QUEUE_TEST_DIR"])
    from test_outbound_queue import open_engine
    engine = open_engine(pathlib.Path(os.environ["MORVA_DATA_DIR"]), os.environ["QUEUE_BACKEND"])
    log = open(os.environ["QUEUE_LOG"], "a", buffering=1)
    pathlib.Path(os.environ["QUEUE_LOG"] + ".ready").touch()
    while True:
        rows = engine.claim_pending_outbound(4, {claim}, "child")
        for row in rows:
            time.sleep(0.005)  # the transport's work, during which the claim is held
            engine.mark_transport_delivered(row["queue_id"], "test", "child")
            log.write(row["queue_id"] + "\\n")
""").format(claim=CLAIM_SECONDS)


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


def lines(path):
    return path.read_text().split() if path.exists() else []


def test_killed_dispatcher_loses_nothing_and_delivers_nothing_twice(tmp_path, monkeypatch, backend):
    monkeypatch.setenv("MORVA_DATA_DIR", str(tmp_path))
    engine = open_engine(tmp_path, backend)  # migrates a fresh cluster before the table is emptied
    if backend == "postgres":
        pg_sql("DELETE FROM morvalens.edge_outbound_queue")
    q = Queue(engine, backend)
    ids = {q.enqueue(f"body-{i}".encode(), due=datetime.now(timezone.utc) - timedelta(seconds=ROWS - i))
           for i in range(ROWS)}
    engine.close(force=True)

    log = tmp_path / "child.log"
    env = dict(os.environ, QUEUE_TEST_DIR=os.path.dirname(__file__), QUEUE_BACKEND=backend,
               QUEUE_LOG=str(log))
    child = subprocess.Popen([sys.executable, "-c", CHILD], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (tmp_path / "child.log.ready").exists():
            assert child.poll() is None, "the dispatcher did not come up"
            assert time.monotonic() < deadline, "the dispatcher did not come up"
            time.sleep(0.01)
        while len(lines(log)) < ROWS // 3:
            assert child.poll() is None, "the dispatcher died on its own"
            assert time.monotonic() < deadline, "the dispatcher made no progress"
            time.sleep(0.005)
    finally:
        os.kill(child.pid, signal.SIGKILL)
        ended(child, "the killed dispatcher")
    assert child.returncode == -signal.SIGKILL
    by_child = lines(log)
    assert len(by_child) == len(set(by_child)) and len(by_child) < ROWS

    engine = open_engine(tmp_path, backend)
    try:
        time.sleep(CLAIM_SECONDS + 0.2)
        engine.sweep_expired_claims()
        by_restart = []
        while rows := engine.claim_pending_outbound(10, 60, "restart"):
            for row in rows:
                engine.mark_transport_delivered(row["queue_id"], "test", "restart")
                by_restart.append(row["queue_id"])
        assert not set(by_restart) & set(by_child), "a row delivered twice"
        assert len(by_restart) == len(set(by_restart))
        # The kill may land between a delivery's commit and its log line: at most one such row.
        assert ROWS - 1 <= len(by_child) + len(by_restart) <= ROWS
        final = engine.list_outbound(limit=ROWS + 10)
        assert {r["queue_id"] for r in final} == ids, "a row lost"
        assert {r["status"] for r in final} == {"delivered"}
        assert all(r["claimed_by"] is None for r in final)
    finally:
        engine.close(force=True)
