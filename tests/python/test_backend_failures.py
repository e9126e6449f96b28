"""A PostgreSQL engine whose server goes away: the failure keeps its kind token, says in a note why,
and is Transient, so a host that retries what may succeed retries it."""

import os
import threading
import time

import pytest

from conftest import SIGNING_KEY_ID
from support import as_postgres_url, b64, pg_sql, pg_url, proxied_dsn, pubkey_of, register_key, unique
from test_analytics_reads import hybrid_node, signed_batch


def test_a_server_gone_is_transient_and_says_why(mp, data_dir):
    proxy, dsn = proxied_dsn()
    engine = mp.Engine(dsn, SIGNING_KEY_ID)
    register_key(engine, unique("key"), pubkey_of(bytes([5]) * 32))
    # Down, not only cut: the pool replaces a connection it finds dead before lending it, so a
    # server that takes new connections again serves the next call.
    proxy.kill()
    with pytest.raises(mp.Transient) as raised:
        register_key(engine, unique("key"), pubkey_of(bytes([6]) * 32))
    error = raised.value
    assert isinstance(error, RuntimeError) and not isinstance(error, mp.Permanent)
    assert str(error) == "federation_backend"
    assert len(error.__notes__) == 1 and error.__notes__[0].startswith("server_gone: backend: "), error.__notes__
    engine.close(force=True)


CUTS = 10
INGEST_THREADS = 4
# The causes a connection cut gives: the server went away, or it went away during a commit.
CUT_CAUSES = ("server_gone", "commit_cut")


def test_connections_cut_under_ingest_fail_only_as_the_server_gone(mp, data_dir, monkeypatch):
    """Every session of the engine is ended ten times while four threads ingest signed traces
    (each ingest reads the signing key and writes its rows in pipelines): a call that meets a
    cut session fails Transient with its cause, never with libpq's pipeline-mode text."""
    if pg_url() is None:
        pytest.skip("MORVA_TEST_PG_DSN is not set")
    node = hybrid_node(pg_url(), data_dir, monkeypatch)
    engine = node.engine
    batches = [signed_batch(node, f"tr-{n}", f"task-{n}", f"2026-03-01T10:00:0{n}") for n in range(INGEST_THREADS)]
    stop = threading.Event()
    failures, calls = [], [0] * INGEST_THREADS

    def ingest(n):
        while not stop.is_set():
            try:
                engine.receive_and_persist(batches[n])
            except Exception as error:  # every one is judged below
                failures.append(error)
            calls[n] += 1

    threads = [threading.Thread(target=ingest, args=(n,)) for n in range(INGEST_THREADS)]
    for t in threads:
        t.start()
    ended = []

    def cut():
        # A session ended is opened again by the next call, which takes a few tenths of a second
        # on a loaded machine (authentication and a new backend): a cut waits for one to end.
        deadline = time.monotonic() + 30
        while True:
            count = int(pg_sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                               "WHERE datname = current_database() AND pid <> pg_backend_pid() "
                               "AND backend_type = 'client backend'")[0])
            if count or time.monotonic() > deadline:
                return count
            time.sleep(0.05)

    try:
        for _ in range(CUTS):
            time.sleep(0.2)
            ended.append(cut())
        time.sleep(0.2)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert all(ended) and all(calls), (ended, calls)
    judged = [(type(e).__name__, str(e), getattr(e, "__notes__", [])) for e in failures]
    assert not [j for j in judged if "pipeline mode" in repr(j)], judged
    assert failures and all(isinstance(e, mp.Transient) for e in failures), judged
    assert all(notes and notes[0].split(":")[0] in CUT_CAUSES for _, _, notes in judged), judged
    # The pool mends itself: a dead session is dropped when it is next used.
    for _ in range(20):
        try:
            engine.receive_and_persist(batches[0])
            break
        except Exception as error:
            assert "pipeline mode" not in repr((error, getattr(error, "__notes__", [])))
    else:
        pytest.fail("ingest never succeeded again after the cuts")
    engine.close(force=True)


def test_an_edge_sending_durable_events_while_the_server_dies_raises_only_classified_errors(mp, data_dir, tmp_path):
    """Durable sends and acknowledgement polls while the server is killed and restarted three
    times: every failure is a class that says whether a retry helps (here a Transient, with its
    cause in the note), never a bare RuntimeError; and sends succeed again once it is back."""
    import morva_edge
    from support import free_port, own_identity

    proxy, dsn = proxied_dsn()
    seed = data_dir / "edge-local.seed"
    seed.write_bytes(os.urandom(32))
    engine = mp.Engine(dsn, SIGNING_KEY_ID, local_key_id="edge-local", local_key_path=str(seed))
    own_identity(engine)
    peer = unique("peer")
    register_key(engine, peer, pubkey_of(bytes([9]) * 32))
    edge = morva_edge.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr=f"127.0.0.1:{free_port()}",
                                        hybrid_policy="ed25519_fallback")
    failures, sent = [], 0
    try:
        for round_ in range(3):
            handle = edge.send_opaque_event(peer, 7, b"before")
            proxy.kill()
            for call in (lambda: edge.send_opaque_event(peer, 7, b"down"), handle.is_acknowledged):
                try:
                    call()
                except Exception as error:  # noqa: BLE001 (what is raised is the question)
                    failures.append(error)
            proxy.restart()
            for _ in range(50):  # the pool reconnects within its own retries
                try:
                    edge.send_opaque_event(peer, 7, b"after")
                    sent += 1
                    break
                except morva_edge.EdgeTransient:
                    pass
            assert sent == round_ + 1, "sends succeed again once the server is back"
        assert failures, "a send while the server is down fails"
        for error in failures:
            assert isinstance(error, (morva_edge.EdgeTransient, mp.Transient)), repr(error)
            assert isinstance(error, RuntimeError) and error.token == "persist", repr(error)
            assert error.__notes__ and "retry" in error.__notes__[0], error.__notes__
    finally:
        del edge
        engine.close(force=True)


def test_opening_an_engine_while_the_server_is_down_is_transient(mp, data_dir):
    """A wait, not a setting to mend: constructing again once the server is back succeeds."""
    proxy, dsn = proxied_dsn()
    proxy.kill()
    with pytest.raises(mp.Transient) as raised:
        mp.Engine(dsn, SIGNING_KEY_ID)
    error = raised.value
    assert not isinstance(error, mp.EngineSetupError) and isinstance(error, RuntimeError), repr(error)
    assert error.token == "engine_open_backend" and error.__notes__[0].startswith("server_gone: "), error.__notes__
    proxy.restart()
    engine = mp.Engine(dsn, SIGNING_KEY_ID)
    engine.close(force=True)


def test_a_trace_page_an_erasure_and_a_registration_while_the_server_is_down_are_transient(mp, data_dir):
    proxy, dsn = proxied_dsn()
    engine = mp.Engine(dsn, SIGNING_KEY_ID)
    assert isinstance(engine.fetch_trace_events_page(0, 10), list)  # the database is shared by the file's tests
    proxy.kill()
    try:
        for call in (lambda: engine.fetch_trace_events_page(0, 10),
                     lambda: engine.delete_traces_for_agent("a" * 64, SIGNING_KEY_ID),
                     lambda: engine.register_public_key(unique("key"), b64(pubkey_of(bytes([3]) * 32)))):
            with pytest.raises(mp.Transient) as raised:
                call()
            assert isinstance(raised.value, RuntimeError) and raised.value.__notes__, repr(raised.value)
            assert raised.value.token.endswith("_backend"), repr(raised.value)
    finally:
        proxy.restart()
        engine.close(force=True)
