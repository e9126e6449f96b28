"""The edge's messaging surfaces from Python: opaque requests, events and their subscriptions, the
durable send handle, the store-and-forward queue and the inbound conformance pair; then two
processes, each with an Engine and an Edge, exchanging messages."""

import base64
import gc
import hashlib
import json
import os
import ssl
import threading
import time
import urllib.request
import uuid
from datetime import datetime, timedelta, timezone

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import morva_edge as me
import morva_persist
from support import (Peer, b64, free_port, own_identity, peer_pair, pubkey_of, refused, register_key, start_and_prime,
                     unique, unique_kind, wait_for)


def start_edge(engine, tmp_path, **settings):
    settings.setdefault("listen_addr", f"127.0.0.1:{free_port()}")
    settings.setdefault("hybrid_policy", "ed25519_fallback")
    return me.init_edge_runtime(engine, str(tmp_path / "identity"), **settings)


SEED = bytes(range(32))


class Harness:
    """One edge on an engine, with a registered outside sender whose seed mints envelopes."""

    def __init__(self, engine, tmp_path):
        self.engine = engine
        self.edge = start_edge(engine, tmp_path)
        # Outbound rows name their sender, so the host registers the edge's own key (start-up does not).
        self.me = engine.register_self_federation_key("agent", "test-node")
        self.sender = unique("sender")
        register_key(engine, self.sender, b64(pubkey_of(SEED)))
        self.kind = unique_kind()  # for the tests that subscribe: see unique_kind

    def envelope(self, message_type, body, destination=None):
        return self.edge.build_signed_inbound_envelope(self.sender, SEED, destination or self.me, message_type,
                                                       json.dumps(body))

    def event(self, kind, payload):
        return self.envelope("OpaqueEvent", {"kind": kind, "payload": list(payload)})

    def dispatch(self, data, *args, **kwargs):
        return self.edge.dispatch_inbound_bytes(data, *args, **kwargs)["outcome"]


@pytest.fixture
def harness(edge_engine, tmp_path):
    h = Harness(edge_engine, tmp_path)
    yield h
    del h.edge
    gc.collect()


class Recorder:
    def __init__(self, fail=False):
        self.calls = []
        self.fail = fail

    def __call__(self, *args):
        self.calls.append(args)
        if self.fail:
            raise RuntimeError("callback failed on purpose")


# ---- argument conversion -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda e: e.subscribe_opaque(4294967296, print), morva_persist.Refused),
        (lambda e: e.subscribe_opaque(-1, print), morva_persist.Refused),
        (lambda e: e.register_opaque_handler("7", print), TypeError),
        (lambda e: e.send_opaque_event("peer", 1, "text"), TypeError),
        (lambda e: e.send_opaque_event("peer", 1, [1, 256]), morva_persist.Refused),
        (lambda e: e.send_opaque_request(5, 1, b""), TypeError),
        (lambda e: e.send_opaque_request("peer", 1, b"", None), TypeError),
        (lambda e: e.send_opaque_request("peer", 1, b"", -1), morva_persist.Refused),
        (lambda e: e.send_opaque_request("peer", 1), TypeError),
        (lambda e: e.dispatch_inbound_bytes(bytearray(b"{}")), TypeError),
        (lambda e: e.dispatch_inbound_bytes(b"{}", None), TypeError),
    ],
)
def test_argument_types_and_ranges(harness, call, exc):
    with pytest.raises(exc):
        call(harness.edge)


def test_the_note_names_the_argument(harness):
    with pytest.raises(TypeError) as raised:
        harness.edge.send_opaque_event("peer", 1, "text")
    assert "while processing 'payload'" in getattr(raised.value, "__notes__", [])


@pytest.mark.parametrize("method", ["register_opaque_handler", "subscribe_opaque"])
def test_callback_must_be_callable(harness, method):
    before = harness.edge.opaque_subscriber_count()
    refused(lambda: getattr(harness.edge, method)(7, 42), TypeError, "callback must be callable")
    assert harness.edge.opaque_subscriber_count() == before
    assert not [t for t in threading.enumerate() if t.name.startswith("opqdrain")]


# ---- opaque events and subscriptions -----------------------------------------------------------


def test_events_reach_every_subscription_of_their_kind(harness):
    first, second, other, failing = Recorder(), Recorder(), Recorder(), Recorder(fail=True)
    kind, edge = harness.kind, harness.edge
    handles = [edge.subscribe_opaque(kind, first), edge.subscribe_opaque(kind, second),
               edge.subscribe_opaque(kind + 1, other), edge.subscribe_opaque(kind, failing)]
    assert harness.edge.opaque_subscriber_count() == 4
    for payload in (b"one", b"", bytes([0, 255])):
        assert harness.dispatch(harness.event(kind, payload)) == "received"
    assert wait_for(lambda: len(first.calls) == 3 and len(second.calls) == 3 and len(failing.calls) == 3)
    assert first.calls == [(harness.sender, kind, payload) for payload in (b"one", b"", bytes([0, 255]))]
    assert second.calls == first.calls, "a raising callback does not stop the others, nor its own later events"
    for handle in handles:
        handle.unsubscribe()
    assert other.calls == []
    assert harness.edge.opaque_subscriber_count() == 0


def test_kind_bounds_are_accepted(harness):
    for kind in (0, 4294967295):
        got = Recorder()
        with harness.edge.subscribe_opaque(kind, got):
            harness.dispatch(harness.event(kind, b"x"))
            assert wait_for(lambda: got.calls)
        assert got.calls == [(harness.sender, kind, b"x")]


def test_subscription_lifecycle(harness):
    edge = harness.edge
    got = Recorder()
    first = edge.subscribe_opaque(harness.kind, got)
    second = edge.subscribe_opaque(harness.kind, got)
    assert second.id == first.id + 1
    assert edge.opaque_subscriber_count() == 2
    assert first.unsubscribe() is None and first.unsubscribe() is None
    assert edge.opaque_subscriber_count() == 1

    with pytest.raises(KeyError):
        with second as bound:
            assert bound is second
            raise KeyError("propagates")
    assert edge.opaque_subscriber_count() == 0
    with second:  # entering and leaving after the end raises nothing
        pass
    with pytest.raises(TypeError):
        second.__exit__(None, None)
    assert second.__exit__(None, None, None) is False

    harness.dispatch(harness.event(harness.kind, b"late"))
    time.sleep(0.3)
    assert got.calls == [], "nothing reaches a callback after its unsubscribe returned"
    third = edge.subscribe_opaque(harness.kind, got)
    assert third.id == second.id + 1, "ids are never reused"
    del third
    gc.collect()
    assert edge.opaque_subscriber_count() == 0, "releasing the handle ends the subscription"


def test_unsubscribe_delivers_what_was_already_received(harness):
    got = []
    gate = threading.Event()

    def slow(sender, kind, payload):
        gate.wait(5)
        got.append(payload)

    handle = harness.edge.subscribe_opaque(harness.kind, slow)
    for i in range(3):
        harness.dispatch(harness.event(harness.kind, bytes([i])))
    threading.Timer(0.2, gate.set).start()
    handle.unsubscribe()
    assert got == [b"\x00", b"\x01", b"\x02"]


def test_events_nobody_subscribed_to_yet_wait_for_the_first_subscriber(harness, native_log):
    """Events that arrive before any subscriber of their kind are taken into the store, with one INFO
    line a kind, and the first subscriber gets every one, in order, once."""
    native_log.take()
    for payload in (b"a", b"b", b"c"):
        assert harness.dispatch(harness.event(harness.kind, payload)) == "received"
    assert harness.dispatch(harness.event(harness.kind + 1, b"other")) == "received"
    waiting = "OpaqueEvents of a kind no subscriber has taken wait in the store until one subscribes kind={}\n"
    kinds = (harness.kind, harness.kind + 1)
    lines = native_log.take_when(lambda text: all(waiting.format(kind) in text for kind in kinds))
    assert [lines.count(waiting.format(kind)) for kind in kinds] == [1, 1], lines
    got = Recorder()
    with harness.edge.subscribe_opaque(harness.kind, got):
        assert wait_for(lambda: len(got.calls) == 3)
    assert got.calls == [(harness.sender, harness.kind, payload) for payload in (b"a", b"b", b"c")]
    again = Recorder()
    with harness.edge.subscribe_opaque(harness.kind, again):
        time.sleep(0.3)
    assert again.calls == [], "an event a subscriber had is not handed again"


def test_unsubscribe_from_its_own_callback(harness):
    got = []
    holder = {}

    def once(sender, kind, payload):
        got.append(payload)
        holder["handle"].unsubscribe()

    holder["handle"] = harness.edge.subscribe_opaque(harness.kind, once)
    for i in range(3):
        harness.dispatch(harness.event(harness.kind, bytes([i])))
    assert wait_for(lambda: harness.edge.opaque_subscriber_count() == 0)
    time.sleep(0.3)
    assert got == [b"\x00"]


# ---- calls that take a time-out, to a peer that never comes online ----------------------------

_SHA = "ab" * 32
_OFFLINE_CALLS = {
    "send_opaque_request": (lambda edge, peer: edge.send_opaque_request(peer, 1, b"x", timeout_ms=1000),
                            "send_opaque_request: opaque request timed out before it reached the recipient: no path to "
                            "it was found"),
    "fetch_content": (lambda edge, peer: edge.fetch_content(peer, _SHA, timeout_ms=1000),
                      "fetch_content: config error: fetch_content timeout after 1s"),
    "fetch_blob_swarm": (lambda edge, peer: edge.fetch_blob_swarm(_SHA, [(_SHA, 1)], 1, [peer], timeout_ms=1000),
                         "fetch_blob_swarm: "),
}


@pytest.mark.parametrize("name", sorted(_OFFLINE_CALLS))
def test_a_call_to_an_offline_peer_returns_by_its_own_time_out(harness, name, caplog):
    """The peer is rooted (so the mesh tries to open a link to it) but nothing answers: the call
    ends by its 1 s time-out, not by the transport's own 30 s, and no stall is reported."""
    call, message = _OFFLINE_CALLS[name]
    peer = unique("offline")
    harness.edge.prime_peer(peer, "cd" * 16, b64(pubkey_of(bytes([7] * 32))))
    started = time.monotonic()
    with pytest.raises(me.EdgeError) as raised:  # a RuntimeError, classified
        call(harness.edge, peer)
    assert time.monotonic() - started < 10
    assert str(raised.value).startswith(message)
    assert isinstance(raised.value, (me.EdgeTimeout, me.EdgeTransient)), type(raised.value)
    if name != "fetch_blob_swarm":
        assert isinstance(raised.value, TimeoutError) and raised.value.token == "timeout"
    assert raised.value.__notes__, "says what to do"
    assert "run_async stalled" not in caplog.text


def test_a_peer_with_no_link_within_the_link_time_is_unreachable_whatever_time_is_left(harness):
    """A peer the mesh cannot link: the transport gives the send up at its 30 s link time, before
    the call's 45 s, and the call says the peer is unreachable (a longer timeout_ms cannot help),
    the transport's time in brackets."""
    peer = unique("unlinked")
    harness.edge.prime_peer(peer, "ce" * 16, b64(pubkey_of(bytes([8] * 32))))
    with pytest.raises(me.EdgeTransient) as raised:
        harness.edge.send_opaque_request(peer, 1, b"x", timeout_ms=45000)
    error = raised.value
    assert not isinstance(error, me.EdgeTimeout) and error.token == "unreachable", (type(error), error.token)
    text = str(error)
    assert text.startswith("send_opaque_request: destination unreachable: opaque request not sent: the transport "
                           "gave up before it reached the recipient: no path to it was found"), text
    assert text.endswith("(transport timeout after 30s)"), text
    assert not any("timeout_ms" in note for note in error.__notes__), error.__notes__


# ---- opaque requests handled on this edge ------------------------------------------------------


def test_request_handler_is_called_off_the_edge_threads(harness):
    calls = []
    harness.edge.register_opaque_handler(3, lambda sender, payload: calls.append(("old", payload)) or (200, b""))
    harness.edge.register_opaque_handler(
        3, lambda sender, payload: calls.append((sender, payload, threading.current_thread().name)) or (200, b"ok"))
    request = harness.envelope("OpaqueRequest", {"kind": 3, "payload": list(b"ask")})
    assert harness.dispatch(request) == "received"
    assert wait_for(lambda: calls)
    sender, payload, thread = calls[0]
    assert (sender, payload) == (harness.sender, b"ask"), "only the second handler answers"
    assert not thread.startswith("morva-edge-transport")
    empty = harness.envelope("OpaqueRequest", {"kind": 3, "payload": []})
    assert harness.dispatch(empty) == "received"
    assert wait_for(lambda: len(calls) == 2)
    assert calls[1][:2] == (harness.sender, b""), "an empty payload is bytes, not None"


def test_a_request_replayed_after_another_senders_flood_or_a_restart_is_refused(edge_engine, tmp_path, monkeypatch):
    """A request is handled; another registered sender floods the edge past its replay cache (200
    here, by the test builds' hook): that sender is refused once its share is full, by name, and the
    request replayed is still known and refused. Started again within the window, the edge takes
    nothing signed before it started, and serves what is signed after."""
    monkeypatch.setenv("MORVA_EDGE_TEST_REPLAY_CACHE_CAPACITY", "200")
    h = Harness(edge_engine, tmp_path)
    flooder, flooder_seed = unique("flooder"), bytes(range(1, 33))
    register_key(edge_engine, flooder, b64(pubkey_of(flooder_seed)))
    calls = []

    def serve(edge):
        edge.register_opaque_handler(3, lambda sender, payload: calls.append(payload) or (200, b""))

    serve(h.edge)
    request = h.envelope("OpaqueRequest", {"kind": 3, "payload": list(b"once")})
    assert h.dispatch(request) == "received"
    assert wait_for(lambda: calls == [b"once"])

    outcomes = {}
    for i in range(300):
        flood = h.edge.build_signed_inbound_envelope(flooder, flooder_seed, h.me, "OpaqueEvent",
                                                     json.dumps({"kind": 9, "payload": [i % 256, i // 256]}))
        outcome = h.dispatch(flood)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    # The cache less the request's own entry; the rest refused by name.
    assert outcomes == {"received": 199, "verify_failed": 101}
    assert h.edge.metrics_snapshot()["verify_failures_total"] == {"replay_window_full": 101}

    assert h.dispatch(request) == "verify_failed"
    assert h.dispatch(h.envelope("OpaqueRequest", {"kind": 3, "payload": list(b"after")})) == "received"
    signed_by = time.time()
    assert wait_for(lambda: len(calls) == 2) and calls == [b"once", b"after"]
    assert h.edge.metrics_snapshot()["verify_failures_total"] == {"replay_window_full": 101, "replay_detected": 1}

    del h.edge
    gc.collect()
    h.edge = start_edge(edge_engine, tmp_path)
    serve(h.edge)
    assert h.dispatch(request) == "verify_failed"
    assert h.edge.metrics_snapshot()["verify_failures_total"] == {"replay_detected": 1}
    # The store keeps each sender's horizon to the whole second after what it took: what the
    # sender signs past it is new to the restarted edge, whatever its clock did.
    while time.time() <= int(signed_by) + 1.01:
        time.sleep(0.05)
    assert h.dispatch(h.envelope("OpaqueRequest", {"kind": 3, "payload": list(b"restarted")})) == "received"
    assert wait_for(lambda: len(calls) == 3) and calls == [b"once", b"after", b"restarted"]
    del h.edge
    gc.collect()


# ---- durable send handle -----------------------------------------------------------------------


def test_durable_handle_of_an_event(harness):
    edge, engine = harness.edge, harness.engine
    peer = unique("peer")
    register_key(engine, peer, b64(pubkey_of(bytes(32))))
    handles = [edge.send_opaque_event(peer, 7, payload) for payload in (b"ab", bytearray(b"ab"), [97, 98])]
    assert len({h.queue_id for h in handles}) == 3
    for handle in handles:
        assert isinstance(handle, me.DurableHandle)
        digest = handle.body_sha256()
        assert len(digest) == 64 and digest == digest.lower() and int(digest, 16) >= 0
        assert handle.is_acknowledged() is False
        assert handle.await_ack(0) is False
        assert engine.outbound_status(handle.queue_id)["destination_key_id"] == peer
    assert len({h.body_sha256() for h in handles}) == 1, "the body digest covers kind and payload, not the nonce"
    with pytest.raises(morva_persist.Refused):
        handles[0].await_ack(-1)
    with pytest.raises(TypeError):
        me.DurableHandle()

    engine.cancel_outbound(handles[0].queue_id)
    started = time.monotonic()
    assert handles[0].await_ack(300) is False, "an abandoned row is waited out, never acknowledged"
    assert time.monotonic() - started >= 0.3


def test_unknown_queue_row_is_not_acknowledged(harness):
    peer = unique("peer")
    register_key(harness.engine, peer, b64(pubkey_of(bytes(32))))
    handle = harness.edge.send_opaque_event(peer, 7, b"x")
    harness.engine.cancel_outbound(handle.queue_id)
    assert handle.is_acknowledged() is False


def test_an_edge_writes_nothing_into_its_closed_engine(edge_engine, tmp_path, request):
    """After engine.close() the store refuses every holder: the edge's durable send fails with the
    engine-closed error, and the file holds only what was written while the engine was open."""
    engine = edge_engine
    own_identity(engine)
    peer = unique("peer")
    register_key(engine, peer, b64(pubkey_of(bytes(32))))
    edge = start_edge(engine, tmp_path)
    assert edge.send_opaque_event(peer, 7, b"while open").queue_id
    engine.close(force=True)
    with pytest.raises(morva_persist.EngineClosed) as raised:  # the engine's close closed the edge first
        edge.send_opaque_event(peer, 7, b"after close")
    assert str(raised.value) == "edge has been closed — start a new edge with init_edge_runtime(...)"
    del edge
    gc.collect()
    dsn = request.getfixturevalue("sqlite_dsn" if request.node.callspec.params["edge_engine"] == "sqlite"
                                  else "pg_dsn")
    reopened = morva_persist.Engine(dsn, "test-node-key")
    try:
        rows = reopened.list_outbound(destination_key_id=peer)
        assert len(rows) == 1, rows
    finally:
        reopened.close(force=True)


def test_closing_the_engine_closes_its_edge_first(edge_engine, tmp_path):
    """Engine.close() while an edge over it still runs closes the edge first: no refusal, and the
    edge's later calls raise EngineClosed saying what to do, not a store's failure."""
    engine = edge_engine
    own_identity(engine)
    peer = unique("peer")
    register_key(engine, peer, b64(pubkey_of(bytes(32))))
    edge = start_edge(engine, tmp_path)
    assert edge.send_opaque_event(peer, 7, b"while open").queue_id
    engine.close()
    for call in (lambda: edge.send_opaque_event(peer, 7, b"after close"), edge.signer_key_id):
        with pytest.raises(morva_persist.EngineClosed) as raised:
            call()
        assert "init_edge_runtime" in str(raised.value)
    edge.close()  # still allowed, and idempotent
    del edge
    gc.collect()


def test_an_edge_cannot_start_on_a_closed_engine(edge_engine, tmp_path):
    edge_engine.close()
    with pytest.raises(morva_persist.EngineClosed) as raised:
        start_edge(edge_engine, tmp_path)
    assert str(raised.value) == "engine has been closed — construct a new Engine(...)"


def test_a_key_missing_from_the_directory_is_named(edge_engine, tmp_path):
    edge = start_edge(edge_engine, tmp_path)
    me = edge_engine.local_derived_key_id()
    peer = unique("peer")
    register_key(edge_engine, peer, b64(pubkey_of(bytes(32))))
    prefix = "send_opaque_event: persist error: enqueue_outbound: "
    refused(lambda: edge.send_opaque_event(peer, 7, b"x"), RuntimeError,
            prefix + f'sender key id "{me}" is not a registered federation key (the host registers its own with '
            "register_self_federation_key, a peer's with its peer record): ")
    edge_engine.register_self_federation_key("agent", "test-node")
    stranger = unique("stranger")
    refused(lambda: edge.send_opaque_event(stranger, 7, b"x"), RuntimeError,
            prefix + f'destination key id "{stranger}" is not a registered federation key (the host registers its '
            "own with register_self_federation_key, a peer's with its peer record): ")
    assert edge.send_opaque_event(peer, 7, b"x").is_acknowledged() is False
    del edge
    gc.collect()


# ---- inbound conformance -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((bytes(31), "OpaqueEvent", "{}"), ValueError,
         "build_signed_inbound_envelope: seed_bytes must be 32 bytes (Ed25519); got 31"),
        ((bytes(33), "OpaqueEvent", "{}"), ValueError,
         "build_signed_inbound_envelope: seed_bytes must be 32 bytes (Ed25519); got 33"),
        ((bytearray(32), "OpaqueEvent", "{}"), TypeError, None),
        ((SEED, "opaque_request", "{}"), ValueError,
         "build_signed_inbound_envelope: message_type \"opaque_request\" is not a known wire-string variant: "),
        ((SEED, "opaquerequest", "{}"), ValueError,
         "build_signed_inbound_envelope: message_type \"opaquerequest\" is not a known wire-string variant: "),
        ((SEED, "Opaque\"Event", "{}"), ValueError,
         "build_signed_inbound_envelope: message_type \"Opaque\\\"Event\" is not a known wire-string variant: "),
        ((SEED, "OpaqueEvent", ""), ValueError, "build_signed_inbound_envelope: body_json failed to parse: "),
        ((SEED, "OpaqueEvent", "{"), ValueError, "build_signed_inbound_envelope: body_json failed to parse: "),
    ],
)
def test_build_refusals(harness, args, exc, message):
    seed, message_type, body = args
    call = lambda: harness.edge.build_signed_inbound_envelope("k", seed, "d", message_type, body)
    if message is None:
        with pytest.raises(exc):
            call()
    else:
        refused(call, exc, message)


@pytest.mark.parametrize("body", ["null", "12", "[]", '{"b": 1, "a": [true]}'])
def test_built_envelopes_carry_the_body_as_json(harness, body):
    first = harness.envelope("OpaqueRequest", json.loads(body))
    second = harness.envelope("OpaqueRequest", json.loads(body))
    assert first != second, "nonce and time are fresh"
    parsed = json.loads(first)
    assert parsed["body"] == json.loads(body)
    assert "signature_pqc" not in parsed and "in_reply_to" not in parsed
    if body.startswith("{"):
        assert b'"body":{"a":[true],"b":1}' in first, "members written in byte order, compact"


def test_dispatch_outcomes(harness):
    assert harness.dispatch(b"not json") == "verify_failed"
    event = harness.event(7, b"x")
    assert harness.dispatch(event) == "received"
    # The same signed event again is one the store has taken: answered as taken, handed once.
    assert harness.dispatch(event) == "received", "a repeat of a taken event is answered as taken"
    request = harness.envelope("OpaqueRequest", {"kind": 7, "payload": []})
    harness.dispatch(request)
    assert harness.dispatch(request) == "verify_failed", "a replayed request is refused"
    stranger = harness.edge.build_signed_inbound_envelope(unique("stranger"), SEED, harness.me, "OpaqueEvent",
                                                          json.dumps({"kind": 7, "payload": []}))
    assert harness.dispatch(stranger) == "verify_failed", "an unregistered sender"
    for transport_id in ("websocket", "HTTP", "i2p", "mesh", ""):
        assert harness.dispatch(harness.event(7, b"y"), transport_id) == "received"
    assert harness.edge.dispatch_inbound_bytes(envelope_bytes=harness.event(7, b"z")) == {
        "outcome": "received", "token": "", "detail": "", "retry": False}


def redated(harness, envelope, seconds, seed=SEED, **members):
    """The envelope signed again by `seed`'s key, its sent_at moved `seconds` from now, its nonce (the
    message's id) and, unless `members` replace them, its other members kept: a re-send dated outside
    the receiver's replay window."""
    unsigned = {k: v for k, v in json.loads(envelope).items() if k not in ("signature", "signature_pqc")}
    unsigned["sent_at"] = (datetime.now(timezone.utc) + timedelta(seconds=seconds)).strftime("%Y-%m-%dT%H:%M:%SZ")
    unsigned.update(members)
    signing = harness.engine.canonicalize_envelope_for_signing(json.dumps(unsigned))
    unsigned["signature"] = b64(Ed25519PrivateKey.from_private_bytes(seed).sign(signing))
    return json.dumps(unsigned).encode()


def test_a_resent_event_the_store_took_is_answered_as_taken_whatever_its_sent_at(harness):
    # Its answer lost, the sender sends it again dated past the window on either side (a row sent
    # as stored, a clock behind or ahead): answered as taken and not handed again. What the store
    # does not hold stays refused.
    got = Recorder()
    with harness.edge.subscribe_opaque(harness.kind, got):
        event = harness.event(harness.kind, b"once")
        assert harness.dispatch(event) == "received"
        for seconds in (-400, 400, -80_000):
            assert harness.edge.dispatch_inbound_bytes(redated(harness, event, seconds)) == {
                "outcome": "received", "token": "", "detail": "", "retry": False}, seconds
        never_taken = redated(harness, harness.event(harness.kind, b"never taken"), -400)
        request = redated(harness, harness.envelope("OpaqueRequest", {"kind": 7, "payload": []}), -400)
        for refused_now in (never_taken, request):
            answer = harness.edge.dispatch_inbound_bytes(refused_now)
            assert (answer["outcome"], answer["token"]) == ("verify_failed", "replay_detected"), answer
        assert harness.dispatch(harness.event(harness.kind, b"after")) == "received"
        assert wait_for(lambda: len(got.calls) == 2)
    assert got.calls == [(harness.sender, harness.kind, b"once"), (harness.sender, harness.kind, b"after")]


def test_a_message_id_is_known_again_only_from_its_verified_sender(harness):
    # Another registered sender sends an event under the first sender's message id with content of
    # its own: never answered as the first one's repeat. Dated past the window it is refused; inside
    # it, it is a message of that sender's own, handed as its.
    other_seed = bytes(range(1, 33))
    other = unique("other")
    register_key(harness.engine, other, b64(pubkey_of(other_seed)))
    got = Recorder()
    with harness.edge.subscribe_opaque(harness.kind, got):
        event = harness.event(harness.kind, b"mine")
        assert harness.dispatch(event) == "received"

        def theirs(seconds):
            return redated(harness, event, seconds, seed=other_seed, signing_key_id=other,
                           body={"kind": harness.kind, "payload": list(b"theirs")})

        answer = harness.edge.dispatch_inbound_bytes(theirs(-400))
        assert (answer["outcome"], answer["token"]) == ("verify_failed", "replay_detected"), answer
        assert harness.dispatch(theirs(0)) == "received"
        assert wait_for(lambda: len(got.calls) == 2)
    assert got.calls == [(harness.sender, harness.kind, b"mine"), (other, harness.kind, b"theirs")]


def _rfc3339(moment):
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def own_key_revocation(engine):
    """The revocation of the engine's own federation key, signed by it and in force from now."""
    me, now, rid = engine.local_derived_key_id(), _rfc3339(datetime.now(timezone.utc)), str(uuid.uuid4())
    envelope = {"revocation_id": rid, "revoked_key_id": me, "revoking_key_id": me, "revoked_at": now,
                "effective_at": now, "scrub_timestamp": now}
    canonical = engine.canonicalize_envelope(json.dumps(envelope))
    classical = engine.local_sign(canonical)
    return json.dumps({"revocation": {
        "revocation_id": rid, "revoked_key_id": me, "revoking_key_id": me, "revoked_at": now, "effective_at": now,
        "revocation_envelope": envelope, "original_content_hash": hashlib.sha256(canonical).hexdigest(),
        "scrub_signature_classical": base64.b64encode(classical).decode(),
        "scrub_signature_pqc": base64.b64encode(engine.local_pqc_sign(canonical + classical)).decode(),
        "scrub_key_id": me, "scrub_timestamp": now, "persist_row_hash": ""}})


@pytest.fixture(params=["sqlite", "postgres"])
def hybrid_harness(request, data_dir, tmp_path):
    """A harness whose engine also has a local ML-DSA-65 key, so that it can sign its own revocation."""
    dsn = request.getfixturevalue("sqlite_dsn" if request.param == "sqlite" else "pg_dsn")
    seeds = [data_dir / name for name in ("edge-local.seed", "edge-local.pq")]
    for seed in seeds:
        seed.write_bytes(os.urandom(32))
    engine = morva_persist.Engine(dsn, "test-node-key", local_key_id="edge-local", local_key_path=str(seeds[0]),
                                  local_pqc_key_id="edge-local-pq", local_pqc_key_path=str(seeds[1]))
    h = Harness(engine, tmp_path)
    h.seed = seeds[0].read_bytes()
    yield h
    del h.edge
    gc.collect()
    engine.close(force=True)


def test_a_revoked_sender_is_refused(hybrid_harness):
    """A revocation needs both signature halves of the revoking key, so the sender here is the engine's
    own key, signing with the engine's local seed."""
    harness, seed = hybrid_harness, hybrid_harness.seed

    def classical_event(payload):
        return harness.edge.build_signed_inbound_envelope(harness.me, seed, harness.me, "OpaqueEvent",
                                                          json.dumps({"kind": 7, "payload": list(payload)}))

    def event(payload):
        # The key has an ML-DSA-65 key on file, so its envelopes carry both halves.
        envelope = json.loads(classical_event(payload))
        unsigned = {k: v for k, v in envelope.items() if k not in ("signature", "signature_pqc")}
        canonical = harness.engine.canonicalize_envelope(json.dumps(unsigned))
        classical = base64.b64decode(envelope["signature"])
        envelope["signature_pqc"] = base64.b64encode(harness.engine.local_pqc_sign(canonical + classical)).decode()
        return json.dumps(envelope).encode()

    assert harness.dispatch(classical_event(b"stripped")) == "verify_failed", "a stripped half is a downgrade"
    assert harness.dispatch(event(b"before")) == "received"
    minted_before = event(b"minted before")
    harness.engine.put_revocation(own_key_revocation(harness.engine))
    assert harness.dispatch(event(b"after")) == "verify_failed"
    assert harness.dispatch(minted_before) == "verify_failed", "the revocation holds at verification"
    assert harness.dispatch(harness.event(7, b"other sender")) == "received"


# ---- store and forward -------------------------------------------------------------------------


def test_store_and_forward_limits():
    saf = me.StoreAndForward()
    for i in range(300):
        saf.queue("d", i.to_bytes(2, "big"))
    assert saf.pending_count("d") == 256
    drained = saf.drain("d", 1000)
    assert drained == [i.to_bytes(2, "big") for i in range(44, 300)], "the oldest 44 were dropped"
    assert saf.pending_count("d") == 0 and saf.drain("unknown", 5) == []

    small = me.StoreAndForward(max_total_bytes=100)
    small.queue("a", bytes(60))
    small.queue("b", bytes(60))
    assert (small.pending_count("a"), small.pending_count("b")) == (0, 1), "the whole queue's oldest went"
    refused(lambda: small.queue("c", bytes(101)), ValueError,
            "envelope too large for store-and-forward: 101 bytes > total budget 100")
    assert small.pending_count("b") == 1
    small.queue("c", bytes(100))
    assert small.drain("c", 0) == [] and small.drain("c", 1) == [bytes(100)]

    unlimited = me.StoreAndForward(max_queued_per_destination=0, max_total_bytes=None)
    for _ in range(300):
        unlimited.queue("d", b"x")
    assert unlimited.pending_count("d") == 300


def test_store_and_forward_time_to_live():
    saf = me.StoreAndForward(ttl_seconds=1)
    saf.queue("d", b"old")
    time.sleep(1.1)
    assert saf.pending_count("d") == 1, "counting expires nothing"
    saf.queue("d", b"new")
    assert saf.drain("d", 10) == [b"new"]


@pytest.mark.parametrize(
    "make, exc",
    [
        (lambda: me.StoreAndForward(max_queued_per_destination=-1), morva_persist.Refused),
        (lambda: me.StoreAndForward(max_queued_per_destination=2 ** 32), morva_persist.Refused),
        (lambda: me.StoreAndForward(ttl_seconds="1"), TypeError),
        (lambda: me.StoreAndForward(1, 2, 3, 4), TypeError),
        (lambda: me.StoreAndForward().queue("d", bytearray(b"x")), TypeError),
        (lambda: me.StoreAndForward().queue(b"d", b"x"), TypeError),
        (lambda: me.StoreAndForward().drain("d", -1), morva_persist.Refused),
        (lambda: me.StoreAndForward().drain("d", 2 ** 32), morva_persist.Refused),
    ],
)
def test_store_and_forward_arguments(make, exc):
    with pytest.raises(exc):
        make()


# ---- two processes -----------------------------------------------------------------------------


@pytest.fixture
def pair(sqlite_edge_engine, tmp_path):
    """This process's engine and a peer process, each knowing the other's federation key."""
    yield from peer_pair(sqlite_edge_engine, tmp_path)


@pytest.fixture
def any_pair(edge_engine, tmp_path):
    """The same with this process's engine on SQLite and on PostgreSQL."""
    yield from peer_pair(edge_engine, tmp_path)


def test_two_processes_over_https(pair, tmp_path):
    """An envelope minted in one process reaches the other's HTTPS endpoint and its subscription; the
    endpoint answers 202 once the envelope passed verification and the pipeline delivers the event."""
    engine, key_id, make = pair
    port = free_port()
    peer = make({"listen_addr": f"127.0.0.1:{free_port()}", "https_listen_addr": f"127.0.0.1:{port}",
                 "https_dev_self_signed": True, "hybrid_policy": "ed25519_fallback"})
    assert peer.ask(op="start")["ok"]
    edge = start_edge(engine, tmp_path)
    # The envelope is minted here under a fresh key whose public half the peer registers.
    sender = unique("https-sender")
    assert peer.ask(op="add_peer", key_id=sender, pubkey=b64(pubkey_of(bytes(32))))["ok"]
    envelope = edge.build_signed_inbound_envelope(
        sender, bytes(32), peer.identity["key_id"], "OpaqueEvent",
        json.dumps({"kind": 40, "payload": list(b"over https")}))
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the peer's development certificate is self-signed
    request = urllib.request.Request(f"https://127.0.0.1:{port}/edge/inbound", data=envelope, method="POST",
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request, context=context, timeout=30) as answer:
        assert answer.status == 202
    assert peer.wait_events(1)
    assert peer.events[0]["event"] == {"sender": sender, "kind": 40, "payload": b64(b"over https")}
    del edge
    gc.collect()


def test_two_processes_over_the_mesh(pair, tmp_path):
    """Requests with their answers (every handler result shape) and durable events, both ways, over
    the mesh on loopback."""
    engine, key_id, make = pair
    port = free_port()
    edge = start_edge(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    peer = make({"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [f"127.0.0.1:{port}"],
                 "hybrid_policy": "ed25519_fallback"})
    started = peer.ask(op="start")
    assert started["ok"], started
    edge.prime_peer(peer.identity["key_id"], started["mesh_dest_hash_hex"],
                    started["transport_identity_pubkeys"]["ed25519_pub_base64"])
    assert peer.ask(op="prime_peer", key_id=key_id, dest=edge.mesh_dest_hash_hex(),
                    ed25519=edge.transport_identity_pubkeys()["ed25519_pub_base64"])["ok"]

    to_peer = peer.identity["key_id"]
    cases = [
        (1, (200, b"ok")),
        (2, (500, b"handler returned invalid shape")),
        (3, (500, b"handler returned invalid shape")),
        (4, (500, b"handler returned invalid shape")),
        (5, (204, b"")),
        (6, (500, b"handler raised")),
        (77, (501, b"unknown kind")),
    ]
    for kind, answer in cases:
        assert edge.send_opaque_request(to_peer, kind, b"q", 20000) == answer, kind
    assert edge.send_opaque_request(to_peer, 9, bytearray(b"who")) == (200, key_id.encode() + b"|who")

    got = []
    with edge.subscribe_opaque(41, lambda sender, kind, payload: got.append((sender, kind, payload))):
        handle = edge.send_opaque_event(to_peer, 40, b"to the peer")
        assert handle.await_ack(20000) is True and handle.is_acknowledged() is True
        assert peer.wait_events(1)
        assert peer.events[0]["event"] == {"sender": key_id, "kind": 40, "payload": b64(b"to the peer")}
        back = peer.ask(op="event", to=key_id, kind=41, payload=b64(b"back"))
        assert back == {"ok": True, "acknowledged": True}
        assert wait_for(lambda: got)
    assert got == [(to_peer, 41, b"back")]

    edge.register_opaque_handler(12, lambda sender, payload: (201, payload[::-1]))
    answer = peer.ask(op="request", to=key_id, kind=12, payload=b64(b"abc"))
    assert answer == {"ok": True, "status": 201, "payload": b64(b"cba")}
    del edge
    gc.collect()


def test_a_handler_past_its_time_limit_is_answered_504_by_one_limit_with_one_line(pair, tmp_path, caplog):
    """The one limit of a handler is the time_limit_ms it was registered with: a handler that takes
    longer is answered (504, b"handler timed out") once that time has passed, though the requester
    would wait longer, with one WARNING naming the limit; a handler within it answers as itself."""
    import logging
    import threading
    edge, peer, key_id = linked_pair(pair, tmp_path)
    release = threading.Event()
    edge.register_opaque_handler(21, lambda sender, payload: release.wait(30) and (200, b"late"), time_limit_ms=300)
    edge.register_opaque_handler(22, lambda sender, payload: (200, b"in time"), time_limit_ms=300)
    caplog.set_level(logging.INFO)
    try:
        answer = peer.ask(op="request", to=key_id, kind=21, payload=b64(b"q"), timeout_ms=20000)
        assert answer == {"ok": True, "status": 504, "payload": b64(b"handler timed out")}, answer
    finally:
        release.set()
    assert peer.ask(op="request", to=key_id, kind=22, payload=b64(b"q"), timeout_ms=20000)["status"] == 200
    lines = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING and "handler" in r.getMessage()]
    assert len(lines) == 1 and "time_limit_ms=300" in lines[0] and "504" in lines[0], lines
    with pytest.raises(morva_persist.Refused) as raised:
        edge.register_opaque_handler(23, print, time_limit_ms=0)
    assert raised.value.detail == "time_limit_ms must be at least 1 (got 0)"
    with pytest.raises(morva_persist.Refused) as raised:
        edge.send_opaque_request(peer.identity["key_id"], 1, b"", 60001)
    assert raised.value.detail == "timeout_ms must be at most 60000 (got 60001)"
    del edge
    gc.collect()


def test_a_time_out_too_short_to_send_is_told_as_the_calls_own(pair, tmp_path):
    """timeout_ms=0 or 1 to a peer that is up and answers can never pass: it ends as the call's own
    time-out, saying the request was not sent within it, never that the peer is down or cut off."""
    edge, peer, _ = linked_pair(pair, tmp_path)
    peer_key = peer.identity["key_id"]
    assert edge.send_opaque_request(peer_key, 1, b"up", 20000) == (200, b"ok")  # answered: the peer is up
    for timeout_ms in (0, 1):
        with pytest.raises(me.EdgeTimeout) as raised:
            edge.send_opaque_request(peer_key, 1, b"q", timeout_ms)
        text = str(raised.value)
        assert raised.value.token == "timeout", raised.value.token
        assert text.startswith("send_opaque_request: opaque request timed out before it reached the recipient: no "
                               f"link to it came up within timeout_ms ({timeout_ms} ms), although it was reached "
                               "before"), text
        assert "down or cut off" not in text, text
    assert edge.send_opaque_request(peer_key, 1, b"again", 20000) == (200, b"ok")
    del edge
    gc.collect()


def test_a_requester_that_stops_before_the_handlers_limit_and_the_handler_tell_the_same_story(pair, tmp_path, caplog):
    """The requester gives up at its 2 s, the handler's limit is 3 s: the requester is told its
    request was taken and no answer came in time (a time-out, not an unreachable peer), and the
    handler's WARNING says the 504 goes to a requester that may have given up already."""
    import logging
    edge, peer, key_id = linked_pair(pair, tmp_path)
    release = threading.Event()
    edge.register_opaque_handler(31, lambda sender, payload: release.wait(30) and (200, b"late"), time_limit_ms=3000)
    caplog.set_level(logging.INFO)
    try:
        answer = peer.ask(op="request", to=key_id, kind=31, payload=b64(b"q"), timeout_ms=2000)
        assert answer["ok"] is False, answer
        assert answer["error"].startswith(
            "EdgeTimeout: send_opaque_request: opaque request timed out awaiting response: the recipient took the "
            "request and no answer came within timeout_ms (2000 ms)"), answer
        assert "destination unreachable" not in answer["error"], answer

        def warnings():
            return [r.getMessage() for r in caplog.records
                    if r.levelno >= logging.WARNING and "handler gave no answer" in r.getMessage()]
        assert wait_for(lambda: warnings(), 30), "the handler's limit passed with no WARNING"
    finally:
        release.set()
    lines = warnings()
    assert len(lines) == 1, lines
    assert "answering the requester 504" in lines[0] and "time_limit_ms=3000" in lines[0], lines
    assert "a requester whose own timeout_ms was shorter has given up already, as timed out" in lines[0], lines
    assert "was answered 504" not in lines[0], lines
    del edge
    gc.collect()


def linked_pair(pair, tmp_path):
    """This edge and the peer process, each primed with the other over the mesh on loopback."""
    engine, key_id, make = pair
    port = free_port()
    edge = start_edge(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    peer = make({"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [f"127.0.0.1:{port}"],
                 "hybrid_policy": "ed25519_fallback"})
    start_and_prime(edge, peer, key_id)
    return edge, peer, key_id


def test_a_request_to_a_peer_reached_before_that_went_down_does_not_ask_for_a_relay(pair, tmp_path):
    """The two were linked directly and a request went through; with the peer gone the next one
    fails, and its text says the peer is down, not that a node between them must relay."""
    edge, peer, key_id = linked_pair(pair, tmp_path)
    to_peer = peer.identity["key_id"]
    assert edge.send_opaque_request(to_peer, 1, b"q", 20000) == (200, b"ok")
    peer.close()
    with pytest.raises(me.EdgeError) as raised:
        edge.send_opaque_request(to_peer, 1, b"q", 1500)
    text = str(raised.value)
    assert "relay" not in text and "reached before" in text, text
    assert isinstance(raised.value, (me.EdgeTimeout, me.EdgeTransient)), repr(raised.value)
    del edge
    gc.collect()


def test_a_peer_primed_with_another_transport_key_is_told_apart_from_one_that_is_down(pair, tmp_path):
    """The peer answers the link with its own identity, which is not the key this edge was primed
    with: a refusal that says so, not a Transient "retry once it is reachable"."""
    engine, key_id, make = pair
    port = free_port()
    edge = start_edge(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    peer = make({"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [f"127.0.0.1:{port}"],
                 "hybrid_policy": "ed25519_fallback"})
    started = peer.ask(op="start", prime={"key_id": key_id, "dest": edge.mesh_dest_hash_hex(),
                                          "ed25519": edge.transport_identity_pubkeys()["ed25519_pub_base64"]})
    assert started["ok"], started
    to_peer = peer.identity["key_id"]
    edge.prime_peer(to_peer, started["mesh_dest_hash_hex"], b64(pubkey_of(bytes([5]) * 32)))
    with pytest.raises(me.EdgeError) as raised:
        edge.send_opaque_request(to_peer, 1, b"q", 20000)
    error = raised.value
    assert isinstance(error, me.EdgeRefused) and not isinstance(error, morva_persist.Transient), repr(error)
    assert "InvalidProof" in str(error) and "another identity" in str(error), str(error)
    del edge
    gc.collect()


def test_a_card_whose_transport_key_is_the_federation_key_is_refused(harness):
    peer = unique("mixed")
    federation = b64(pubkey_of(bytes([9]) * 32))
    register_key(harness.engine, peer, federation)
    with pytest.raises(me.EdgeInputRefused) as raised:
        harness.edge.prime_peer(peer, "cd" * 16, federation)
    assert raised.value.token == "invalid_transport_key", repr(raised.value)
    assert "is the federation key of" in str(raised.value)
    assert not harness.edge.knows_peer(peer)


def test_a_durable_event_outlasts_the_receivers_replay_window(any_pair, tmp_path):
    """The peer comes online only after its replay window (2 s here, by the test builds' hook) has
    passed since the event was queued. The queue's send is freshly timed over the same message:
    the peer takes it once, and only that makes the row delivered."""
    engine, key_id, make = any_pair
    port = free_port()
    edge = start_edge(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    window = 2
    peer = make({"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [f"127.0.0.1:{port}"],
                 "hybrid_policy": "ed25519_fallback"}, env={"MORVA_EDGE_TEST_REPLAY_WINDOW_SECS": str(window)})
    to_peer = peer.identity["key_id"]

    queued = time.monotonic()
    handle = edge.send_opaque_event(to_peer, 40, b"after the outage")
    # The peer is not known yet (its edge is not running, nothing primed): the row waits out the
    # window without spending an attempt.
    assert wait_for(lambda: time.monotonic() - queued > window + 1, 30)
    row = engine.outbound_status(handle.queue_id)
    assert row["status"] in ("pending", "sending") and handle.is_acknowledged() is False, row
    assert row["attempt_count"] <= 1 and row["last_error_class"] is None, row

    start_and_prime(edge, peer, key_id)
    assert handle.await_ack(90000) is True
    assert peer.wait_events(1), "the peer never saw the event"
    row = engine.outbound_status(handle.queue_id)
    assert row["status"] == "delivered" and row["attempt_count"] >= 1, row
    assert peer.events == [{"event": {"sender": key_id, "kind": 40, "payload": b64(b"after the outage")}}]
    del edge
    gc.collect()


def test_a_receiver_that_drops_an_event_at_a_later_gate_has_not_taken_it(any_pair, tmp_path):
    """The peer's trust gate drops this sender: the event passed verification but was not taken, so
    the row is not delivered and is tried again; once the gate lets the sender through, the peer
    takes it once. A second send of the same payload is a message of its own."""
    engine, key_id, make = any_pair
    port = free_port()
    edge = start_edge(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    peer = make({"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [f"127.0.0.1:{port}"],
                 "hybrid_policy": "ed25519_fallback"})
    to_peer = peer.identity["key_id"]
    start_and_prime(edge, peer, key_id)
    assert peer.ask(op="trust", threshold=0.5, score=0.1)["ok"]

    handle = edge.send_opaque_event(to_peer, 40, b"one payload")
    assert wait_for(lambda: engine.outbound_status(handle.queue_id)["last_error_class"] is not None, 60)
    row = engine.outbound_status(handle.queue_id)
    assert row["status"] in ("pending", "sending") and handle.is_acknowledged() is False, row
    assert not peer.events

    assert peer.ask(op="trust", threshold=0.5, score=0.9)["ok"]
    assert handle.await_ack(90000) is True
    assert peer.wait_events(1)
    again = edge.send_opaque_event(to_peer, 40, b"one payload")
    assert again.await_ack(90000) is True
    assert peer.wait_events(2)
    event = {"event": {"sender": key_id, "kind": 40, "payload": b64(b"one payload")}}
    assert peer.events == [event, event]
    del edge
    gc.collect()


def test_a_sender_the_receiver_does_not_know_is_told_why_over_the_mesh(edge_engine, tmp_path):
    """The peer roots this edge's transport but holds no key record of this edge's federation key: the
    request is refused at once, the refusal's token as EdgeRefused's token, the text and the note
    saying the key must be registered there; the receiver's log names the key, the sender's text does
    not carry the receiver's sentence but its own."""
    key_id, _ = own_identity(edge_engine)
    port = free_port()
    edge = start_edge(edge_engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    peer = Peer(tmp_path, {"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [f"127.0.0.1:{port}"],
                           "hybrid_policy": "ed25519_fallback"})
    try:
        register_key(edge_engine, peer.identity["key_id"], peer.identity["pubkey"])
        to_peer = peer.identity["key_id"]
        start_and_prime(edge, peer, key_id)
        began = time.monotonic()
        with pytest.raises(me.EdgeRefused) as raised:
            edge.send_opaque_request(to_peer, 1, b"q", 30000)
        assert time.monotonic() - began < 25, "waited for an answer that a refusal never brings"
        error = raised.value
        assert isinstance(error, RuntimeError) and not isinstance(error, morva_persist.Transient)
        assert error.token == "unknown_key"
        assert str(error) == ("send_opaque_request: destination unreachable: reject unknown_key: mesh: the receiving edge "
                              "refused the envelope: unknown_key: sender key not registered at the receiver; "
                              "register it there with Engine.register_federation_key() (its signed key record)")
        (note,) = error.__notes__
        assert note.startswith("unknown_key: sender key not registered at the receiver; register it there")
    finally:
        peer.close()
    del edge
    gc.collect()


def test_request_to_a_peer_that_never_answers(harness):
    """A peer the mesh has no path to: a Transient (a retry helps once it announces), not a time-out;
    a rooted peer that never answers times out (test_a_call_to_an_offline_peer_...)."""
    silent = unique("silent")
    register_key(harness.engine, silent, b64(pubkey_of(bytes(32))))
    with pytest.raises(me.EdgeTransient) as raised:
        harness.edge.send_opaque_request(silent, 1, b"q", 200)
    assert isinstance(raised.value, RuntimeError) and isinstance(raised.value, morva_persist.Transient)
    assert not isinstance(raised.value, TimeoutError)
    assert str(raised.value).startswith("send_opaque_request: transport error: destination unreachable: ")
    assert raised.value.token == "transport_unreachable" and "retry" in raised.value.__notes__[0]


@pytest.mark.parametrize("call, exception, message", [
    # Judged before the edge is looked at: a closed edge still names the bad argument.
    (lambda edge: edge.fetch_content("peer", "ab"), ValueError, "sha256 must be a 64-char hex string, got 2 chars"),
    (lambda edge: edge.fetch_blob_swarm("00" * 32, [("ab", 1)], 1, ["peer"]), ValueError,
     "manifest_chunks[0].sha_hex must be 64 chars, got 2"),
    (lambda edge: edge.register_opaque_handler(7, None), TypeError, "callback must be callable"),
    (lambda edge: edge.subscribe_opaque(7, 5), TypeError, "callback must be callable"),
    (lambda edge: edge.add_lora_node_channel_interface(None, print, 868100000, 125000, 17, 7, 5), TypeError,
     "add_lora_node_channel_interface: read_cb and write_cb must be callable"),
    (lambda edge: edge.start_replication("key"), TypeError, "argument 'peers': Can't extract `str` to `Vec`"),
    (lambda edge: edge.peer_sas("peer", 0), ValueError, "invalid_argument"),
    # Judged after it: the closed edge answers first.
    (lambda edge: edge.build_signed_inbound_envelope("k", b"short", "d", "OpaqueEvent", "{}"),
     morva_persist.EngineClosed, "edge has been closed — start a new edge with init_edge_runtime(...)"),
    (lambda edge: edge.start_replication([("peer", "no-such-kind")]), morva_persist.EngineClosed,
     "edge has been closed — start a new edge with init_edge_runtime(...)"),
    (lambda edge: edge.peer_sas("peer", 5), morva_persist.EngineClosed,
     "edge has been closed — start a new edge with init_edge_runtime(...)"),
], ids=["fetch_content", "fetch_blob_swarm", "register_opaque_handler", "subscribe_opaque", "lora_channel",
        "start_replication_str", "peer_sas_words", "build_signed_inbound_envelope", "start_replication_kind",
        "peer_sas"])
def test_a_closed_edge_judges_its_arguments_in_the_order_it_always_did(sqlite_edge_engine, tmp_path, call,
                                                                        exception, message):
    edge = start_edge(sqlite_edge_engine, tmp_path)
    edge.close()
    refused(lambda: call(edge), exception, message)
    del edge
    gc.collect()
