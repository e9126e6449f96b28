"""The Engine's outbound-queue methods on SQLite and on the test PostgreSQL (MORVA_TEST_PG_DSN):
enqueue, claim, transport outcomes, acknowledgements, sweeps, status, listing, cancel and replay,
with the refusals each makes. The Postgres runs share one database, so each test starts from an
empty queue table."""

import base64
import hashlib
import json
import os
import subprocess
import time
import urllib.parse
import uuid
from datetime import datetime, timedelta, timezone

import pytest

import morva_persist as mp
from support import BACKENDS, pg_sql, pg_url, refused, fresh_pubkey_b64

QUEUE_KEYS = [
    "queue_id", "sender_key_id", "destination_key_id", "message_type", "edge_schema_version",
    "envelope_bytes", "body_sha256", "body_size_bytes", "status", "enqueued_at", "next_attempt_after",
    "last_attempt_at", "transport_delivered_at", "delivered_at", "abandoned_at", "abandoned_reason",
    "attempt_count", "max_attempts", "ttl_seconds", "last_error_class", "last_error_detail",
    "last_transport", "requires_ack", "ack_timeout_seconds", "ack_envelope_bytes", "ack_received_at",
    "claimed_until", "claimed_by",
]




def open_engine(directory, backend):
    """An engine with a node identity of its own, kept by every later open of the same directory
    (the database refuses another seed under a local key id); the data directory must already be
    set."""
    for name in ("ed.seed", "pq.seed"):
        if not (directory / name).exists():
            with open(os.open(directory / name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
                f.write(os.urandom(32))
    dsn = f"sqlite:///{directory}/store.db" if backend == "sqlite" else pg_url()
    return mp.Engine(dsn, "keyring-key", pqc_sweep_on_init=False, local_key_id="node",
                     local_key_path=str(directory / "ed.seed"), local_pqc_key_id="node-pq",
                     local_pqc_key_path=str(directory / "pq.seed"))


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


class Queue:
    """The engine under test with a sender (the node) and a registered destination peer."""

    def __init__(self, engine, backend):
        self.engine, self.backend = engine, backend
        engine.register_self_federation_key("user", "ref-" + uuid.uuid4().hex)
        self.me = engine.local_derived_key_id()
        self.peer = self.add_peer()

    def add_peer(self):
        key_id = f"peer-{uuid.uuid4().hex[:12]}"
        self.engine.add_peer_record_json(json.dumps({"key_id": key_id, "identity_type": "agent",
                                                     "pubkey_ed25519_base64": fresh_pubkey_b64()}))
        return key_id

    def enqueue(self, body=b"body", due=None, requires_ack=False, max_attempts=3, ttl=3600, ack_timeout=None,
                destination=None, **overrides):
        args = dict(sender_key_id=self.me, destination_key_id=destination or self.peer, message_type="Hello",
                    edge_schema_version="1", envelope_bytes=b"env:" + body,
                    body_sha256=hashlib.sha256(body).digest(), body_size_bytes=len(body),
                    requires_ack=requires_ack, max_attempts=max_attempts, ttl_seconds=ttl,
                    initial_next_attempt_after_rfc3339=rfc3339(due or past(1)), ack_timeout_seconds=ack_timeout)
        args.update(overrides)
        return self.engine.enqueue_outbound(**args)

    def status(self, queue_id):
        return self.engine.outbound_status(queue_id)

    def claim(self, n=10, seconds=60, worker="w1"):
        return self.engine.claim_pending_outbound(n, seconds, worker)


@pytest.fixture
def q(tmp_path, monkeypatch, backend):
    monkeypatch.setenv("MORVA_DATA_DIR", str(tmp_path))
    engine = open_engine(tmp_path, backend)  # migrates a fresh database before it is emptied
    if backend == "postgres":
        pg_sql("DELETE FROM morvalens.edge_outbound_queue")
    yield Queue(engine, backend)
    engine.close(force=True)


def rfc3339(t):
    return t.isoformat()


def past(seconds):
    return datetime.now(timezone.utc) - timedelta(seconds=seconds)


# ---- enqueue, status, listing ------------------------------------------------------------------


def test_enqueue_makes_a_pending_row_read_back_by_status(q):
    queue_id = q.enqueue(b"hello", requires_ack=True, ack_timeout=30)
    row = q.status(queue_id)
    assert list(row) == QUEUE_KEYS
    assert row["status"] == "pending" and row["attempt_count"] == 0 and row["requires_ack"] is True
    assert row["envelope_bytes"] == b"env:hello" and row["body_sha256"] == hashlib.sha256(b"hello").digest()
    assert row["enqueued_at"].endswith("+00:00") and row["ack_timeout_seconds"] == 30
    for key in ("last_attempt_at", "transport_delivered_at", "delivered_at", "abandoned_at", "abandoned_reason",
                "last_error_class", "last_error_detail", "last_transport", "ack_envelope_bytes",
                "ack_received_at", "claimed_until", "claimed_by"):
        assert row[key] is None, key
    assert q.enqueue(b"hello") != queue_id, "enqueue never deduplicates"
    assert q.status(str(uuid.uuid4())) is None

    offset = q.status(q.enqueue(initial_next_attempt_after_rfc3339="2026-01-02T12:00:00+02:00"))
    assert offset["next_attempt_after"] == "2026-01-02T10:00:00+00:00"


@pytest.mark.parametrize("overrides, exception, message", [
    ({"body_sha256": b"\0" * 31}, ValueError, "body_sha256 must be 32 bytes, got 31"),
    ({"body_sha256": b"\0" * 33}, ValueError, "body_sha256 must be 32 bytes, got 33"),
    ({"initial_next_attempt_after_rfc3339": "2026-01-02T12:00:00"}, ValueError,
     "initial_next_attempt_after_rfc3339 parse: "),
    ({"max_attempts": 0}, ValueError, "invalid_argument"),
    ({"ttl_seconds": 0}, ValueError, "invalid_argument"),
    ({"body_size_bytes": 0}, ValueError, "invalid_argument"),
    ({"body_size_bytes": 8388609}, ValueError, "invalid_argument"),
    ({"requires_ack": True, "ack_timeout_seconds": None}, ValueError, "outbound_invalid_argument"),
    ({"requires_ack": True, "ack_timeout_seconds": 0}, ValueError, "invalid_argument"),
    ({"requires_ack": False, "ack_timeout_seconds": -5}, ValueError, "invalid_argument"),
    ({"ttl_seconds": -1}, ValueError, "invalid_argument"),
    # A sender the directory does not hold: refused, no retry helps.
    ({"sender_key_id": "never-registered"}, ValueError, "outbound_unknown_reference"),
    ({"envelope_bytes": bytearray(b"x")}, TypeError, None),
    ({"body_size_bytes": 2**31}, ValueError, "invalid_argument"),
])
def test_enqueue_refusals_write_nothing(q, overrides, exception, message):
    with pytest.raises(exception) as raised:
        q.enqueue(**overrides)
    if message is not None:
        text = str(raised.value)
        assert text == message or (message.endswith(": ") and text.startswith(message)), text
    assert q.engine.list_outbound() == []


def test_enqueue_bounds_accepted(q):
    for overrides in ({"body_size_bytes": 1}, {"body_size_bytes": 8388608},
                      {"requires_ack": False, "ack_timeout_seconds": 5}):
        row = q.status(q.enqueue(**overrides))
        assert row["status"] == "pending"
    assert row["ack_timeout_seconds"] == 5


def test_listing_filters_order_and_refusals(q):
    other = q.add_peer()
    first = q.enqueue(b"a")
    second = q.enqueue(b"b", destination=other)
    third = q.enqueue(b"c", message_type="Bye")
    q.claim(n=1)  # the earliest due row is the first
    ids = lambda rows: [r["queue_id"] for r in rows]  # noqa: E731
    assert ids(q.engine.list_outbound()) == [first, second, third]
    assert ids(q.engine.list_outbound(limit=2)) == [first, second]
    assert q.engine.list_outbound(limit=0) == []
    assert ids(q.engine.list_outbound(status="sending")) == [first]
    assert ids(q.engine.list_outbound(destination_key_id=other)) == [second]
    assert ids(q.engine.list_outbound(message_type="Bye", sender_key_id=q.me)) == [third]
    assert ids(q.engine.list_outbound(status="pending", destination_key_id=q.peer)) == [third]
    enqueued = q.status(second)["enqueued_at"]
    assert ids(q.engine.list_outbound(enqueued_after_rfc3339=enqueued)) == [second, third]
    assert q.engine.list_outbound(enqueued_after_rfc3339=rfc3339(datetime.now(timezone.utc) + timedelta(hours=1))) == []

    refused(lambda: q.engine.list_outbound(status="Pending"), ValueError, "unknown status: Pending")
    refused(lambda: q.engine.list_outbound(enqueued_after_rfc3339="yesterday"), ValueError,
            "enqueued_after_rfc3339 parse: ")
    refused(lambda: q.engine.list_outbound(limit=-1), ValueError, "invalid_argument", "limit must not be negative (got -1)")
    with pytest.raises(TypeError):
        q.engine.list_outbound(limit=None)


# ---- claim and transport outcomes --------------------------------------------------------------


def test_claim_takes_due_rows_earliest_first_and_counts_the_attempt(q):
    late = q.enqueue(b"late", due=past(10))
    early = q.enqueue(b"early", due=past(20))
    future = q.enqueue(b"future", due=datetime.now(timezone.utc) + timedelta(hours=1))
    assert q.claim(n=0) == []
    rows = q.claim(n=1, seconds=30, worker="w1")
    assert [r["queue_id"] for r in rows] == [early]
    row = rows[0]
    assert row["status"] == "sending" and row["attempt_count"] == 1 and row["claimed_by"] == "w1"
    claimed_at = datetime.fromisoformat(row["last_attempt_at"])
    assert datetime.fromisoformat(row["claimed_until"]) == claimed_at + timedelta(seconds=30)
    assert [r["queue_id"] for r in q.claim(n=5)] == [late]
    assert q.status(future)["status"] == "pending"
    refused(lambda: q.claim(n=-1), ValueError, "invalid_argument", "batch_size must not be negative (got -1)")
    refused(lambda: q.claim(seconds=2**62), ValueError, "invalid_argument",
            "claim_duration_seconds must be at most 9223372036854775 (got 4611686018427387904)")


@pytest.mark.parametrize("requires_ack, status", [(True, "awaiting_ack"), (False, "delivered")])
def test_transport_delivery_only_from_the_holding_claim(q, requires_ack, status):
    queue_id = q.enqueue(requires_ack=requires_ack, ack_timeout=30)
    q.claim(worker="w1")
    refused(lambda: q.engine.mark_transport_delivered(queue_id, "quic", "w2"), ValueError,
            "outbound_invalid_transition")
    assert q.status(queue_id)["status"] == "sending"
    assert q.engine.mark_transport_delivered(queue_id, "quic", "w1") is None
    row = q.status(queue_id)
    assert row["status"] == status and row["last_transport"] == "quic" and row["transport_delivered_at"]
    assert row["claimed_by"] is None and row["claimed_until"] is None
    assert (row["delivered_at"] == row["transport_delivered_at"]) is (not requires_ack)
    refused(lambda: q.engine.mark_transport_delivered(queue_id, "quic", "w1"), ValueError,
            "outbound_invalid_transition")


def test_transport_failures_retry_then_abandon(q):
    queue_id = q.enqueue(max_attempts=2)
    back = rfc3339(past(1))
    q.claim(worker="w1")
    refused(lambda: q.engine.mark_transport_failed(queue_id, "io", "reset", "quic", back, "w2"), ValueError,
            "outbound_invalid_transition")
    refused(lambda: q.engine.mark_transport_failed(queue_id, "io", "reset", "quic", "soon", "w1"), ValueError,
            "next_attempt_after_rfc3339 parse: ")
    outcome = q.engine.mark_transport_failed(queue_id, "io", "reset", "quic", back, "w1")
    assert list(outcome.items()) == [("outcome", "retrying"), ("attempt", 1)]
    row = q.status(queue_id)
    assert row["status"] == "pending" and row["last_error_class"] == "io" and row["last_error_detail"] == "reset"
    q.claim(worker="w1")
    # By keyword as well: the parameter is named as the docstring names it.
    outcome = q.engine.mark_transport_failed(queue_id, "io", "reset", "quic", next_attempt_after_rfc3339=back,
                                             claimed_by="w1")
    assert list(outcome.items()) == [("outcome", "abandoned"), ("attempt", None)]
    row = q.status(queue_id)
    assert row["status"] == "abandoned" and row["abandoned_reason"] == "max_attempts"
    refused(lambda: q.engine.mark_transport_failed(queue_id, "io", "x", "quic", back, "w1"), ValueError,
            "outbound_invalid_transition")


def test_replay_resolution_closes_only_sent_rows_from_their_destination(q):
    never_sent = q.enqueue(b"waiting", due=datetime.now(timezone.utc) + timedelta(hours=1))
    sent = q.enqueue(b"sent", requires_ack=True, ack_timeout=30)
    q.claim()
    q.engine.mark_transport_delivered(sent, "quic", "w1")
    for queue_id, responder in ((sent, q.add_peer()), (never_sent, q.peer), (str(uuid.uuid4()), q.peer)):
        assert q.engine.mark_replay_resolved(queue_id, responder) is None
    assert q.status(sent)["status"] == "awaiting_ack"
    assert q.status(never_sent)["status"] == "pending"
    q.engine.mark_replay_resolved(sent, q.peer)
    row = q.status(sent)
    assert row["status"] == "delivered" and row["delivered_at"]


# ---- acknowledgements and sweeps ---------------------------------------------------------------


def test_acknowledgement_matches_digest_and_sender(q):
    queue_id = q.enqueue(b"needs-ack", requires_ack=True, ack_timeout=30)
    digest = hashlib.sha256(b"needs-ack").digest()
    assert q.engine.match_ack_to_outbound(digest, q.peer) is None, "still pending"
    q.claim()
    q.engine.mark_transport_delivered(queue_id, "quic", "w1")
    stranger = q.add_peer()
    assert q.engine.match_ack_to_outbound(digest, stranger) is None
    assert q.engine.match_ack_to_outbound(hashlib.sha256(b"other").digest(), q.peer) is None
    assert q.engine.match_ack_to_outbound(digest, q.peer)["queue_id"] == queue_id
    refused(lambda: q.engine.match_ack_to_outbound(b"\0" * 20, q.peer), ValueError,
            "in_reply_to_sha256 must be 32 bytes, got 20")
    refused(lambda: q.engine.mark_ack_received(queue_id, b"ack", stranger), ValueError,
            "outbound_invalid_transition")
    assert q.engine.mark_ack_received(queue_id, b"", q.peer) is None
    row = q.status(queue_id)
    assert row["status"] == "delivered" and row["ack_envelope_bytes"] == b""
    assert row["ack_received_at"] == row["delivered_at"]
    refused(lambda: q.engine.mark_ack_received(queue_id, b"again", q.peer), ValueError,
            "outbound_invalid_transition")
    assert q.status(queue_id)["ack_envelope_bytes"] == b""


def test_sweeps_count_what_they_change(q):
    assert (q.engine.sweep_ack_timeouts(), q.engine.sweep_ttl_expired(), q.engine.sweep_expired_claims()) == (0, 0, 0)
    lapsed = q.enqueue(b"lapsed")
    q.claim(seconds=0)
    time.sleep(0.01)  # the claim's end is an instant already passed when the sweep runs
    assert q.engine.sweep_expired_claims() == 1
    row = q.status(lapsed)
    assert row["status"] == "pending" and row["attempt_count"] == 1 and row["claimed_by"] is None

    waiting = q.enqueue(b"ack", requires_ack=True, ack_timeout=1, max_attempts=5)
    short_lived = q.enqueue(b"short", ttl=1, due=datetime.now(timezone.utc) + timedelta(hours=1))
    claimed = {r["queue_id"] for r in q.claim()}
    assert claimed == {lapsed, waiting}
    q.engine.mark_transport_delivered(waiting, "quic", "w1")
    time.sleep(2.1)
    assert q.engine.sweep_ack_timeouts() == 1
    row = q.status(waiting)
    assert row["status"] == "pending" and row["last_error_class"] == "ack_timeout"
    assert q.engine.sweep_ttl_expired() == 1
    assert q.status(short_lived)["abandoned_reason"] == "ttl_expired"


# ---- operator controls ------------------------------------------------------------------------


def test_cancel_and_replay(q):
    queue_id = q.enqueue()
    q.claim()
    assert q.engine.cancel_outbound(queue_id) is None
    row = q.status(queue_id)
    assert row["status"] == "abandoned" and row["abandoned_reason"] == "operator_cancel"
    assert row["claimed_by"] is None and row["attempt_count"] == 1
    assert q.engine.cancel_outbound(queue_id) is None
    assert q.status(queue_id)["abandoned_at"] == row["abandoned_at"]
    assert q.engine.cancel_outbound(str(uuid.uuid4())) is None
    refused(lambda: q.engine.mark_transport_delivered(queue_id, "quic", "w1"), ValueError,
            "outbound_invalid_transition")

    assert q.engine.replay_abandoned(queue_id) is None
    row = q.status(queue_id)
    assert row["status"] == "pending" and row["attempt_count"] == 0
    assert row["abandoned_at"] is None and row["abandoned_reason"] is None
    refused(lambda: q.engine.replay_abandoned(queue_id), ValueError, "outbound_invalid_transition")
    refused(lambda: q.engine.replay_abandoned(str(uuid.uuid4())), ValueError, "outbound_invalid_transition")


@pytest.mark.parametrize("call", [
    lambda e: e.mark_ack_received("not-a-uuid", b"", "k"),
    lambda e: e.mark_transport_delivered("not-a-uuid", "quic", "w1"),
    lambda e: e.replay_abandoned("not-a-uuid"),
])
def test_an_id_that_is_no_uuid_names_no_row_on_either_backend(q, call):
    """PostgreSQL's uuid column would refuse the text itself (a failure no retry mends, once raised
    as Transient): on both backends it is the refusal of a row that is not there."""
    refused(lambda: call(q.engine), mp.Refused, "outbound_invalid_transition", note="queue_id not-a-uuid not in ")
    assert q.engine.outbound_status("not-a-uuid") is None


def test_closed_engine_refuses_every_method(q):
    q.engine.close()
    calls = [
        lambda e: e.enqueue_outbound("a", "b", "t", "1", b"", b"\0" * 3, 1, False, 1, 1, "x"),
        lambda e: e.claim_pending_outbound(1, 1, "w"),
        lambda e: e.mark_transport_delivered("q", "t", "w"),
        lambda e: e.mark_transport_failed("q", "c", "d", "t", "x", "w"),
        lambda e: e.mark_replay_resolved("q", "k"),
        lambda e: e.match_ack_to_outbound(b"", "k"),
        lambda e: e.mark_ack_received("q", b"", "k"),
        lambda e: e.sweep_ack_timeouts(),
        lambda e: e.sweep_ttl_expired(),
        lambda e: e.sweep_expired_claims(),
        lambda e: e.outbound_status("q"),
        lambda e: e.list_outbound(status="nope"),
        lambda e: e.cancel_outbound("q"),
        lambda e: e.replay_abandoned("q"),
    ]
    for call in calls:
        with pytest.raises(mp.EngineClosed):
            call(q.engine)
