"""What an operator reads after normal work and after a hostile peer: WARNING only for what the
node must act on, once per outage; a peer's faults summarised, however many; a callback's
exception with its traceback."""

import base64
import json
import logging
import threading
import time

import pytest

from support import Peer, free_port, own_identity, pg_sql, proxied_dsn, pubkey_of, register_key, unique, wait_for
from test_edge_durable_intake import start_edge

SEED = bytes(range(32))

ANNOUNCE_SECS = 2  # two intervals pass in seconds, not in ten minutes
EVENT_KIND = 40  # edge_peer.py subscribes to it
GONE = "the store does not answer"
LOGIN_FIX = "the database server refuses this engine's login"
BACK = "the store answers again"


def loud(path):
    """The records at WARNING and above of a node's log (a traceback's lines go with their record)."""
    if not path.exists():
        return []
    return [line for line in path.read_text().splitlines() if line.startswith(("WARNING", "ERROR", "CRITICAL"))]


class Node:
    """One node in a process of its own (edge_peer.py), restarted on its data directory."""

    def __init__(self, tmp_path, name, settings, env):
        self.tmp_path, self.name, self.settings = tmp_path, name, settings
        self.log = tmp_path / f"{name}.log"
        self.env = {**env, "EDGE_PEER_LOG": str(self.log), "EDGE_PEER_LOG_LEVEL": "INFO",
                    "MORVA_PERSIST_KEYRING_PATH_OK": "1"}  # the data directories are a test's, in /tmp
        self.peer = Peer(tmp_path, settings, self.env, name=name)
        self.key_id, self.pubkey = self.peer.identity["key_id"], self.peer.identity["pubkey"]
        self.started = None

    def start(self):
        self.started = self.peer.ask(op="start")
        assert self.started["ok"], self.started

    def card(self):
        return {"key_id": self.key_id, "dest": self.started["mesh_dest_hash_hex"],
                "ed25519": self.started["transport_identity_pubkeys"]["ed25519_pub_base64"]}

    def knows(self, *others):
        for other in others:
            assert self.peer.ask(op="add_peer", key_id=other.key_id, pubkey=other.pubkey)["ok"]

    def primes(self, *others):
        for other in others:
            assert self.peer.ask(op="prime_peer", **other.card())["ok"]

    def again(self):
        self.peer = Peer(self.tmp_path, self.settings, self.env, name=self.name)
        self.start()

    def event(self, to, text, seconds=60):
        answer = self.peer.ask(seconds=seconds + 10, op="event", to=to.key_id, kind=EVENT_KIND,
                               payload=base64.b64encode(text.encode()).decode(), timeout_ms=seconds * 1000)
        assert answer == {"ok": True, "acknowledged": True}, answer

    def request(self, to, kind=1, status=200):
        answer = self.peer.ask(op="request", to=to.key_id, kind=kind, payload="", timeout_ms=30000)
        assert answer.get("status") == status, answer

    def stop(self, how="edge"):
        """The natural order (the edge closed, then the engine), the engine alone, or the interpreter's
        exit with both still open."""
        assert self.peer.ask(op="stop", how=how)["ok"]
        assert self.peer.process.wait(60) == 0


def test_three_nodes_through_normal_work_warn_only_once_per_outage(tmp_path):
    """A hub that relays and two leaves, one on PostgreSQL: exchanges, announce intervals, the hub
    stopped and started, a receiver killed and restarted, a request of a kind nobody serves, the
    database gone and back, the nodes closed in each of the ways a host closes one. Nothing is
    logged at WARNING but the store's outage, once, and its end at INFO."""
    proxy, dsn = proxied_dsn()
    for table in ("edge_outbound_queue", "edge_durable_intake", "edge_durable_intake_senders"):
        pg_sql(f"DO $$ BEGIN IF to_regclass('morvalens.{table}') IS NOT NULL THEN DELETE FROM morvalens.{table}; "
               "END IF; END $$")
    hub_address = f"127.0.0.1:{free_port()}"
    common = {"hybrid_policy": "ed25519_fallback", "announce_interval_seconds": ANNOUNCE_SECS}
    hub = Node(tmp_path, "hub", {**common, "listen_addr": hub_address, "enable_transport": True}, {})
    leaf = {**common, "bootstrap_peers": [hub_address]}
    a = Node(tmp_path, "a", {**leaf, "listen_addr": f"127.0.0.1:{free_port()}"}, {"EDGE_PEER_DSN": dsn})
    b = Node(tmp_path, "b", {**leaf, "listen_addr": f"127.0.0.1:{free_port()}"}, {})
    nodes = (hub, a, b)
    try:
        for node in nodes:
            node.knows(*[other for other in nodes if other is not node])
        for node in nodes:
            node.start()
        for node in nodes:
            node.primes(*[other for other in nodes if other is not node])

        a.event(b, "first")
        a.request(b)
        b.request(a)
        a.request(hub)
        a.request(hub, kind=77, status=501)
        time.sleep(2.5 * ANNOUNCE_SECS)  # announces heard and judged on every side

        hub.stop()  # the leaves lose the node they bootstrapped to
        hub.again()
        hub.primes(a, b)
        a.event(b, "through the hub again")

        b.peer.kill()  # the receiver crashes while an event waits for it
        queued = a.peer.ask(op="send", to=b.key_id, kind=EVENT_KIND, payload=base64.b64encode(b"held").decode())
        assert queued["ok"], queued
        b.again()
        b.primes(a, hub)
        assert wait_for(lambda: any(e["event"]["payload"] == base64.b64encode(b"held").decode()
                                    for e in b.peer.events), 60), b.peer.events

        proxy.kill()  # the database of a goes away, and comes back once a has found it gone
        assert wait_for(lambda: GONE in a.log.read_text(), 60), loud(a.log)  # while its host waits for a command
        proxy.restart()
        a.event(b, "after the outage")  # claimed once the store answers again
        assert wait_for(lambda: BACK in a.log.read_text(), 60), loud(a.log)
    finally:
        for node, how in zip(nodes, ("engine", "edge", "exit")):
            if node.peer.process.poll() is None:
                node.stop(how)
        proxy.cut()

    # Whole lines in a failure's message: their fields (a stall's elapsed_ms) say what went wrong.
    assert loud(hub.log) == [] and loud(b.log) == [], "\n".join(["hub:", *loud(hub.log), "b:", *loud(b.log)])
    warnings = loud(a.log)
    # The engine on PostgreSQL tells its outage itself, in its own words or its outbound queue's.
    assert len(warnings) == 1 and warnings[0].startswith("WARNING morva_persist.store ") and GONE in warnings[0], \
        "\n".join(warnings)
    assert "check that the database is up" in warnings[0]
    back = [line for line in a.log.read_text().splitlines() if BACK in line]
    assert len(back) == 1 and back[0].startswith("INFO"), back


def signed_event(edge, sender, seed, to, kind, text):
    body = json.dumps({"kind": kind, "payload": list(text.encode())})
    return edge.build_signed_inbound_envelope(sender, seed, to, "OpaqueEvent", body)


def flood_lines(caplog, flood):
    """The records `flood()` left at INFO and above."""
    caplog.clear()
    flood()
    return [r for r in caplog.records if r.levelno >= logging.INFO and r.name.startswith("morva_edge")]


def test_a_flood_of_refused_envelopes_writes_a_handful_of_lines_whatever_its_size(sqlite_edge_engine, tmp_path,
                                                                                  caplog):
    """Bytes that are no envelope, envelopes of senders nobody knows (each its own), and events of
    a known sender past its bound: each kind is a line a minute per source, the rest counted; ten
    times the flood is no more lines."""
    caplog.set_level(logging.INFO)
    engine = sqlite_edge_engine
    me_key, _ = own_identity(engine)
    edge = start_edge(engine, tmp_path)
    known = unique("known")
    register_key(engine, known, pubkey_of(SEED))

    def flood(size):
        def run():
            for n in range(size):
                edge.dispatch_inbound_bytes(b"no envelope %d" % n)
                edge.dispatch_inbound_bytes(signed_event(edge, unique("stranger"), SEED, me_key, 41, "x"))
                edge.dispatch_inbound_bytes(signed_event(edge, known, SEED, me_key, 41, f"waits {n}"))
        return run

    try:
        small = flood_lines(caplog, flood(40))
        large = flood_lines(caplog, flood(400))
    finally:
        del edge
    shown = [f"{r.levelname} {r.getMessage()[:100]}" for r in small + large]
    assert all(r.levelno == logging.INFO for r in small + large), shown
    assert any("verify rejected" in r.getMessage() for r in small), shown
    assert len(small) <= 12 and len(large) <= 3, shown  # the minute of the first run holds the second


def b64url(value):
    return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()


def post(address, body, headers):
    """One POST to an edge's HTTPS endpoint (its development certificate): status and body."""
    import http.client
    import ssl
    tls = ssl.create_default_context()
    tls.check_hostname, tls.verify_mode = False, ssl.CERT_NONE
    host, port = address.rsplit(":", 1)
    connection = http.client.HTTPSConnection(host, int(port), context=tls, timeout=30)
    try:
        connection.request("POST", "/edge/inbound", body=body, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.read().decode()
    finally:
        connection.close()


def refused_posts(address, secret, kid):
    """One POST to the HTTPS endpoint per way a client gets its token wrong; their statuses."""
    now = int(time.time())
    claims = b64url({"aud": "edge", "iss": kid, "sub": kid, "iat": now, "exp": now + 60})
    wrong = [
        {},
        {"Authorization": f"Bearer {secret}"},
        {"Authorization": f"Bearer {b64url({'alg': 'HS256'})}.{claims}.c2ln"},
        {"Authorization": f"Bearer {b64url({'alg': 'EdDSA', 'kid': kid})}.{claims}.c2ln", "X-Edge-Bearer-Secret": "no"},
        {"Authorization": f"Bearer {b64url({'alg': 'EdDSA', 'kid': kid})}.{claims}.c2ln", "X-Edge-Bearer-Secret": secret},
    ]
    return [post(address, b"{}", headers)[0] for headers in wrong]


def test_what_clients_and_hosts_repeat_writes_a_bounded_count_of_lines(sqlite_edge_engine, tmp_path, caplog,
                                                                       monkeypatch):
    """Tokens a client gets refused, requests answered 501 whose requester no answer reaches (it has
    no mesh destination), 10^4 envelopes a host builds under one key, and a start refused for a busy
    HTTPS port: nothing at WARNING or above, a bounded count at INFO, however many."""
    import morva_edge as me
    # A call slowed past the stall warning by a loaded machine says nothing of these lines.
    monkeypatch.setenv("MORVA_EDGE_RUN_ASYNC_STALL_WARN_MS", "0")
    caplog.set_level(logging.INFO)
    engine = sqlite_edge_engine
    me_key, _ = own_identity(engine)
    secret = "s3cret"
    edge = start_edge(engine, tmp_path, https_listen_addr="127.0.0.1:0", https_dev_self_signed=True,
                      https_bearer_secret=secret.encode())
    requester = unique("requester")
    register_key(engine, requester, pubkey_of(SEED))
    https = edge.listen_addresses()["https"]

    def ours():
        return [r for r in caplog.records if r.name.split(".")[0] in ("morva_edge", "morva_persist", "mesh_std",
                                                                      "morva_keyring")]
    caplog.clear()
    try:
        began = time.monotonic()
        statuses = [status for _ in range(40) for status in refused_posts(https, secret, requester)]
        # The refusals are summarised a minute at a time: a loaded machine's posts may span more.
        minutes = int((time.monotonic() - began) // 60) + 1
        assert set(statuses) == {401}, statuses
        request = json.dumps({"kind": 77, "payload": list(b"ask")})
        for _ in range(300):
            edge.dispatch_inbound_bytes(edge.build_signed_inbound_envelope(requester, SEED, me_key, "OpaqueRequest",
                                                                           request))
        for n in range(10_000):
            signed_event(edge, requester, SEED, me_key, 41, f"built {n}")
        (tmp_path / "second").mkdir()
        with pytest.raises(me.EdgeRefused) as busy:
            start_edge(engine, tmp_path / "second", https_listen_addr=https, https_dev_self_signed=True)
        assert busy.value.token == "edge_start_failed", repr(busy.value)
    finally:
        edge.close()
    records = ours()
    shown = [f"{r.levelname} {r.name} {r.getMessage()[:120]}" for r in records]
    # The development certificate of the refused start is its one warning, at the start asked for.
    loud = [r for r in records if r.levelno >= logging.WARNING and "DEV_ONLY" not in r.getMessage()]
    assert loud == [], shown
    rejected = [r for r in records if r.getMessage().startswith("HTTPS bearer-token rejected")]
    assert 1 <= len(rejected) <= 5 * minutes and all(r.levelno == logging.INFO for r in rejected), shown
    assert len([r for r in records if "OpaqueResponse transport send failed" in r.getMessage()]) <= 1, shown
    assert len([r for r in records if r.name.startswith("morva_keyring")]) <= 2, shown
    assert len([r for r in records if r.levelno == logging.INFO]) <= 25 + 5 * minutes, shown


FORGED = "KIDMARK\nINJECTED line level=ERROR\r\x1b[2K\u2028"


def test_texts_a_client_chooses_reach_the_log_and_the_answer_escaped(sqlite_edge_engine, tmp_path, caplog):
    """A bearer token's kid, and a sender's key id in an envelope, with line breaks and other control
    characters in them: the 401's and the 403's bodies and every record (its text and its fields), the
    per-minute summaries among them, show them escaped, never a line a client forged."""
    caplog.set_level(logging.DEBUG)
    engine = sqlite_edge_engine
    me_key, _ = own_identity(engine)
    secret = "s3cret"
    edge = start_edge(engine, tmp_path, https_listen_addr="127.0.0.1:0", https_dev_self_signed=True,
                      https_bearer_secret=secret.encode())
    now = int(time.time())
    token = f"{b64url({'alg': 'EdDSA', 'kid': FORGED})}.{b64url({'aud': 'edge', 'iss': FORGED, 'sub': 's', 'iat': now, 'exp': now + 60})}.c2ln"
    caplog.clear()
    try:
        status, body = post(edge.listen_addresses()["https"], b"{}", {"Authorization": f"Bearer {token}", "X-Edge-Bearer-Secret": secret})
        assert status == 401, body
        assert "KIDMARK\\nINJECTED" in body and "\n" not in body and "\r" not in body, body
        for kind in (41, 77):  # events from a stranger whose key id carries the same characters
            edge.dispatch_inbound_bytes(signed_event(edge, FORGED, SEED, me_key, kind, "x"))
    finally:
        edge.close()
    # The stranger's envelope over HTTPS to an edge that asks for no token: the refusal's body names
    # its key id escaped.
    edge = start_edge(engine, tmp_path, https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
    try:
        status, body = post(edge.listen_addresses()["https"], signed_event(edge, FORGED, SEED, me_key, 41, "x"), {})
        assert status == 403, body
        assert body.startswith("unknown_key") and "KIDMARK\\nINJECTED" in body, body
        assert not any(c in body for c in "\n\r\x1b\u2028"), body
    finally:
        edge.close()
    ours = [r for r in caplog.records if r.name.split(".")[0] in ("morva_edge", "morva_persist", "mesh_std")]
    # Each line may be one that an earlier line of its kind this minute stands for (summarised per
    # kind and source, a few sources a kind): what is written is escaped (base/log_test.cpp pins the
    # escaped form of a field itself).
    for record in ours:
        texts = [record.getMessage()] + [str(v) for v in dict(getattr(record, "fields", None) or {}).values()]
        for text in texts:
            assert not any(c in text for c in "\n\r\x1b\u2028"), text


def test_a_callback_that_raises_is_logged_with_its_traceback(sqlite_edge_engine, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    engine = sqlite_edge_engine
    me_key, _ = own_identity(engine)
    edge = start_edge(engine, tmp_path)
    sender = unique("sender")
    register_key(engine, sender, pubkey_of(SEED))
    called = threading.Event()

    def subscriber(sender_key, kind, payload):
        called.set()
        return {}["missing-hi"]

    subscription = edge.subscribe_opaque(42, subscriber)
    try:
        edge.dispatch_inbound_bytes(signed_event(edge, sender, SEED, me_key, 42, "hi"))
        assert called.wait(20)
        assert wait_for(lambda: any("callback raised" in r.getMessage() for r in caplog.records), 20)
    finally:
        subscription.unsubscribe()
        del edge
    [record] = [r for r in caplog.records if "callback raised" in r.getMessage()]
    assert record.levelno == logging.WARNING
    assert record.exc_info is not None and record.exc_info[0] is KeyError, record.exc_info
    assert record.error == "KeyError: 'missing-hi'"
    text = logging.Formatter().format(record)
    assert "Traceback (most recent call last)" in text and "in subscriber" in text, text


def test_an_engine_without_a_scrubber_says_so_once_however_often_it_ingests(mp, data_dir, monkeypatch, caplog):
    """The operator mends the configuration once; every ingest of detailed traces is no new news."""
    from test_analytics_reads import hybrid_node, signed_batch
    caplog.set_level(logging.INFO)
    node = hybrid_node(f"sqlite:///{data_dir}/scrubless.db", data_dir, monkeypatch)
    try:
        for n in range(3):
            node.engine.receive_and_persist(signed_batch(node, f"tr-{n}", f"task-{n}", f"2026-03-01T10:00:0{n}"))
    finally:
        node.engine.close()
    notices = [r for r in caplog.records if r.getMessage().startswith("NullScrubber used at non-GENERIC")]
    assert [r.levelno for r in notices] == [logging.WARNING], [r.getMessage() for r in notices]
    assert "Engine(scrubber=...)" in notices[0].getMessage()


def test_a_verify_refusal_raised_to_the_caller_is_not_the_operators_to_read(sqlite_engine, caplog):
    """The caller holds the refusal (its token, detail and fix); the operator's log is not told."""
    import morva_persist
    caplog.set_level(logging.INFO)
    with pytest.raises(morva_persist.Refused) as raised:
        sqlite_engine.verify_hybrid(b"signed", base64.b64encode(bytes(64)).decode(), None,
                                    base64.b64encode(bytes(32)).decode(), None, "strict")
    assert raised.value.token.startswith("verify_hybrid_"), repr(raised.value)
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_closing_during_the_start_up_sweep_is_no_failure(mp, data_dir, caplog):
    """The sweep of rows awaiting their ML-DSA-65 half runs at start on PostgreSQL; an engine closed
    at once ends it, which the operator need not hear of."""
    import os
    from conftest import SIGNING_KEY_ID
    from support import pg_url
    if pg_url() is None:
        pytest.skip("MORVA_TEST_PG_DSN is not set")
    caplog.set_level(logging.INFO)
    for name in ("ed.seed", "pq.seed"):
        (data_dir / name).write_bytes(os.urandom(32))
    for _ in range(5):
        mp.Engine(pg_url(), SIGNING_KEY_ID, local_key_id="node", local_key_path=str(data_dir / "ed.seed"),
                  local_pqc_key_id="node-pq", local_pqc_key_path=str(data_dir / "pq.seed")).close(force=True)
    time.sleep(0.5)  # a sweep cut short ends on the runtime's last turn
    assert [r.getMessage() for r in caplog.records if "sweep" in r.getMessage() and r.levelno >= logging.WARNING] == []


# ---- a PostgreSQL server that goes away and comes back -------------------------------------------


@pytest.fixture
def own_server():
    """A PostgreSQL server of this test's own, to stop and start again."""
    from test_pg_failover import servers
    with servers("morva-pg-outage-", ("server", 5439)) as (server,):
        server.run("initdb", "-D", server.data, "-U", "morva", "-A", "trust")
        server.start()
        yield server


def store_lines(caplog):
    """(level, message) of every record at INFO and above that tells of the store's answering."""
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.levelno >= logging.INFO and any(text in r.getMessage() for text in (GONE, BACK, LOGIN_FIX))]


def writes_until(mp, write, passing, told, tries=300):
    """Calls `write` until it passes (`passing`) or fails as the store's failure, and `told()` then
    holds; `pytest.fail` if it never does."""
    last = None
    for _ in range(tries):
        try:
            write()
            passed = True
        except (mp.Transient, mp.Permanent) as error:
            passed = False
            last = error
        if passed == passing and told():
            return
        time.sleep(0.05)
    pytest.fail(f"the store never {'answered' if passing else 'failed'} as awaited; last failure: {last!r}")


@pytest.mark.parametrize("with_edge", [False, True], ids=["engine alone", "engine and edge"])
def test_a_server_that_goes_away_is_one_warning_and_its_return_one_info(mp, own_server, tmp_path, data_dir,
                                                                        caplog, monkeypatch, with_edge):
    """The engine's PostgreSQL server stops while the host's calls go on, and starts again: the
    engine tells it, once, whether or not an edge runs over it, and an edge's outbound queue, which
    reads the same store meanwhile, adds no line of its own; its return is one INFO after it."""
    import os
    from conftest import SIGNING_KEY_ID, _edge_engine
    monkeypatch.setenv("MORVA_PERSIST_KEYRING_PATH_OK", "1")  # the data directory is a test's, in /tmp
    caplog.set_level(logging.INFO)
    caplog.set_level(logging.DEBUG, logger="morva_persist.store")
    dsn = f"host={own_server.dir} port={own_server.port} dbname=postgres user=morva"
    seed = data_dir / "edge-local.seed"
    seed.write_bytes(os.urandom(32))
    seed.chmod(0o600)
    engine = _edge_engine(dsn, data_dir) if with_edge else mp.Engine(dsn, SIGNING_KEY_ID)
    edge = start_edge(engine, tmp_path) if with_edge else None
    write = lambda: register_key(engine, unique("outage"), pubkey_of(os.urandom(32)))  # noqa: E731
    failed = []
    queue_noticed = lambda: not with_edge or any(  # noqa: E731
        r.levelno == logging.DEBUG and r.getMessage().startswith("outbound queue: " + GONE) for r in caplog.records)
    try:
        write()
        if with_edge:
            own_identity(engine)
            register_key(engine, "peer", pubkey_of(bytes([9]) * 32))
        own_server.stop("fast")
        # Many calls fail in a row; with an edge, until its outbound queue has also met the outage.
        for _ in range(20):
            with pytest.raises((mp.Transient, mp.Permanent)) as raised:
                write()
            failed.append(raised.value)
        writes_until(mp, write, passing=False, told=queue_noticed)
        own_server.start()
        writes_until(mp, write, passing=True, told=lambda: True)
        write()
        if with_edge:
            # A send after the return: the queue claims it, so it has read the store since.
            edge.send_opaque_event("peer", 1, b"after the outage")
            assert wait_for(lambda: any(r["attempt_count"] >= 1 for r in engine.list_outbound()), 60)
    finally:
        if edge is not None:
            edge.close()
        engine.close()
    assert not any(LOGIN_FIX in "\n".join(getattr(e, "__notes__", [])) for e in failed), failed
    lines = store_lines(caplog)
    assert [level for level, _ in lines] == ["WARNING", "INFO"], lines
    assert "check that the database is up" in lines[0][1] and BACK in lines[1][1], lines
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == [lines[0][1]]
    assert {r.name for r in caplog.records if r.levelno >= logging.INFO and r.getMessage() in dict(lines).values()} \
        == {"morva_persist.store"}


def test_a_server_that_refuses_the_login_of_a_running_engine_is_told_as_that(mp, own_server, caplog):
    """The server answers but stops letting the engine's role in: its calls fail with the login to
    mend in their note, and so does the operator's one line, not a database to bring up; once the
    role is let in again, one INFO."""
    import os
    from conftest import SIGNING_KEY_ID
    caplog.set_level(logging.INFO)
    own_server.sql("CREATE ROLE engine_login LOGIN SUPERUSER")
    engine = mp.Engine(f"host={own_server.dir} port={own_server.port} dbname=postgres user=engine_login",
                       SIGNING_KEY_ID)
    write = lambda: register_key(engine, unique("login"), pubkey_of(os.urandom(32)))  # noqa: E731
    try:
        write()
        own_server.sql("ALTER ROLE engine_login NOLOGIN")
        own_server.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'engine_login'")
        refused = []

        def refused_login():
            try:
                write()
            except (mp.Transient, mp.Permanent) as error:
                refused.append(error)
            return bool(refused) and LOGIN_FIX in "\n".join(getattr(refused[-1], "__notes__", []))
        assert wait_for(refused_login, 60), refused[-3:]
        for _ in range(5):
            with pytest.raises(mp.Permanent) as raised:
                write()
            assert LOGIN_FIX in "\n".join(raised.value.__notes__)
        own_server.sql("ALTER ROLE engine_login LOGIN")
        writes_until(mp, write, passing=True, told=lambda: True)
    finally:
        engine.close()
    lines = store_lines(caplog)
    assert [level for level, _ in lines] == ["WARNING", "INFO"], lines
    assert LOGIN_FIX in lines[0][1] and "database is up" not in lines[0][1], lines
    assert "pg_hba.conf" in lines[0][1] and BACK in lines[1][1], lines


def test_a_busy_https_address_is_the_starts_refusal_with_no_listening_line_before_it(sqlite_edge_engine, tmp_path,
                                                                                      caplog):
    """The INFO "HTTPS transport listening" is said of a socket that listens: an address another
    listener holds is the start's refusal alone, and the edge that holds it said its line once."""
    import socket
    import morva_edge
    caplog.set_level(logging.DEBUG)
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen()
    busy = f"127.0.0.1:{held.getsockname()[1]}"
    try:
        with pytest.raises(RuntimeError) as raised:
            morva_edge.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "second"), listen_addr="127.0.0.1:0",
                                         https_listen_addr=busy, https_dev_self_signed=True)
        assert "Address already in use" in str(raised.value) + "".join(getattr(raised.value, "__notes__", []))
    finally:
        held.close()
    edge = morva_edge.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "first"), listen_addr="127.0.0.1:0",
                                        https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)

    def listening():
        return [r.getMessage() for r in caplog.records if r.getMessage().startswith("HTTPS transport listening")]

    try:
        # The listener's line comes from a thread of the library's, queued to the host: once it is
        # here, one the refused start had made would be here before it.
        assert wait_for(listening, 60), "the listening edge never said so"
        lines = listening()
        assert len(lines) == 1 and edge.listen_addresses()["https"] in lines[0], lines
    finally:
        edge.close()
